"""MkDocs hook: pages made at build time from the code and the committed results, so they never drift.

- cli/<command>.md: one page per `kestrel` command, from the command line's own argparse parser (the
  package in python/ is imported; its native module must be installed, as scripts/docs.sh ensures).
- benchmarks/<table>.md (and its plot): every committed table in bench/results/.
- build/docs/stubs/kestrelLib-stubs: the extension's type stubs (src/kestrel/python/kestrelLib.pyi, the
  signatures) with the compiled module's docstrings put in, for mkdocstrings to read (griffe reads a stub
  package statically, but cannot pair a lone .pyi with a compiled module).
- crash-safety.md: the README's sections on what a store promises after a crash and on damaged files.
- The navigation, with the command and benchmark pages in it.
- After the build, a list of the public names that have no docstring (logged; they show as signatures only).
"""
from __future__ import annotations

import argparse
import inspect
import logging
import os
import sys
from pathlib import Path

from mkdocs.structure.files import File

log = logging.getLogger("mkdocs.hooks.generate")

ROOT = Path(__file__).resolve().parents[2]
RESULTS = ROOT / "bench" / "results"


def _parser() -> argparse.ArgumentParser:
    os.environ["COLUMNS"] = "100"  # argparse wraps its help to the terminal; the same width on every machine
    sys.path.insert(0, str(ROOT / "python"))
    from kestrel import cli

    return cli.parser()


def _subcommands(ap: argparse.ArgumentParser):
    for action in ap._actions:
        if isinstance(action, argparse._SubParsersAction):
            helps = {c.dest: c.help for c in action._choices_actions}
            return [(name, sub, helps.get(name, "")) for name, sub in action.choices.items()]
    return []


def _cell(text: str) -> str:
    return text.replace("|", "\\|").replace("\n", " ")


def _argument_rows(sub: argparse.ArgumentParser):
    formatter = sub._get_formatter()
    positional, optional = [], []
    for action in sub._actions:
        if isinstance(action, argparse._HelpAction) or action.help == argparse.SUPPRESS:
            continue
        if action.option_strings:
            names = ", ".join(f"`{s}`" for s in action.option_strings)
            if action.nargs != 0:
                names += f" `{formatter._format_args(action, formatter._get_default_metavar_for_optional(action))}`"
        else:
            names = f"`{formatter._format_args(action, formatter._get_default_metavar_for_positional(action))}`"
        text = formatter._expand_help(action) if action.help else ""
        if action.required and action.option_strings:
            text += " Required."
        (optional if action.option_strings else positional).append(f"| {names} | {_cell(text)} |")
    return positional, optional


def command_page(name: str, sub: argparse.ArgumentParser, summary: str) -> str:
    usage = sub.format_usage().strip()
    if usage.startswith("usage: "):
        usage = usage[len("usage: "):]
    lines = [f"# kestrel {name}", "", f"{sub.description or summary}", "", "```", usage, "```", ""]
    positional, optional = _argument_rows(sub)
    if positional:
        lines += ["## Arguments", "", "| argument | meaning |", "|---|---|", *positional, ""]
    if optional:
        lines += ["## Options", "", "| option | meaning |", "|---|---|", *optional, ""]
    lines += ["The full text of `kestrel " + name + " --help`:", "", "```", sub.format_help().rstrip(), "```", ""]
    return "\n".join(lines)


def cli_index(ap: argparse.ArgumentParser, commands) -> str:
    lines = ["# Command line", "", ap.description or "", "",
             "Installed with the package as `kestrel` (also `python -m kestrel`). On an error a command prints "
             "one line, `kestrel: error: ...`, and exits with status 1.", "",
             "| command | what it does |", "|---|---|"]
    lines += [f"| [`kestrel {n}`]({n}.md) | {_cell(h or '')} |" for n, _, h in commands]
    return "\n".join(lines) + "\n"


def benchmark_tables():
    return sorted(RESULTS.glob("*.md"))


def benchmark_index(tables) -> str:
    lines = ["# Benchmarks", "",
             "The tables committed under `bench/results/`, each as its benchmark wrote it (the command that made "
             "it is on its first lines). Every kestrel search the search benchmark runs is checked against a "
             "brute-force scan; the run fails on any mismatch.", ""]
    for t in tables:
        first = t.read_text(encoding="utf-8").lstrip().splitlines()[0].lstrip("# ").strip()
        lines.append(f"- [{first}]({t.name}): `bench/results/{t.name}`")
    return "\n".join(lines) + "\n"


STUBS = ROOT / "build" / "docs" / "stubs"


def _docstring(obj, name: str) -> str:
    """The docstring of a compiled function, class or property, without the signature line pybind11 puts
    first (the stub's signature is the documented one)."""
    text = inspect.getdoc(obj) or ""
    lines = text.splitlines()
    if lines and lines[0].startswith(name + "("):
        lines = lines[1:]
    return "\n".join(lines).strip()


def documented_stub() -> Path:
    import ast

    import kestrelLib

    tree = ast.parse((ROOT / "src" / "kestrel" / "python" / "kestrelLib.pyi").read_text(encoding="utf-8"))

    def put(node, doc: str) -> None:
        body = [b for b in node.body if not (isinstance(b, ast.Expr) and isinstance(b.value, ast.Constant))]
        if doc:
            body.insert(0, ast.Expr(ast.Constant(doc)))
        node.body = body or [ast.Expr(ast.Constant(...))]

    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and hasattr(kestrelLib, node.name):
            runtime = getattr(kestrelLib, node.name)
            put(node, _docstring(runtime, node.name))
            if isinstance(node, ast.ClassDef):
                for member in node.body:
                    if isinstance(member, ast.FunctionDef) and member.name in vars(runtime):
                        put(member, _docstring(vars(runtime)[member.name], member.name))
    tree.body = [b for b in tree.body if not (isinstance(b, ast.Expr) and isinstance(b.value, ast.Constant)
                                              and isinstance(b.value.value, str))]
    tree.body.insert(0, ast.Expr(ast.Constant("The native engine kestrelLib.")))
    out = STUBS / "kestrelLib-stubs" / "__init__.pyi"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(ast.unparse(tree) + "\n", encoding="utf-8")
    return out


def readme_sections(*titles: str) -> str:
    """The README's level-2 sections whose titles start with the given texts, as one page."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    parts = text.split("\n## ")
    found = []
    for title in titles:
        match = [p for p in parts[1:] if p.startswith(title)]
        if not match:
            raise RuntimeError(f"README.md has no section '## {title}...'")
        found.append("## " + match[0].rstrip() + "\n")
    return "# After a crash\n\n" + "\n".join(found)


_state: dict = {}


def on_config(config):
    ap = _parser()
    commands = _subcommands(ap)
    tables = benchmark_tables()
    _state.update(ap=ap, commands=commands, tables=tables)
    documented_stub()
    config["nav"] = [
        {"Home": "index.md"},
        {"Tutorial": "tutorial.md"},
        {"Installing": "install.md"},
        {"Command line": ["cli/index.md"] + [{f"kestrel {n}": f"cli/{n}.md"} for n, _, _ in commands]},
        {"Python API": ["api/kestrel.md", "api/distributed.md", "api/web.md", "api/kestrelLib.md"]},
        {"File format": "file-format.md"},
        {"After a crash": "crash-safety.md"},
        {"Benchmarks": ["benchmarks/index.md"] + [f"benchmarks/{t.name}" for t in tables]},
    ]
    return config


def on_files(files, config):
    commands = _state["commands"]
    files.append(File.generated(config, "cli/index.md", content=cli_index(_state["ap"], commands)))
    for name, sub, summary in commands:
        files.append(File.generated(config, f"cli/{name}.md", content=command_page(name, sub, summary)))
    files.append(File.generated(config, "benchmarks/index.md", content=benchmark_index(_state["tables"])))
    files.append(File.generated(config, "crash-safety.md",
                                content=readme_sections("After a crash", "Damaged and foreign files")))
    for t in _state["tables"]:
        files.append(File.generated(config, f"benchmarks/{t.name}", abs_src_path=str(t)))
    for png in sorted(RESULTS.glob("*.png")):
        files.append(File.generated(config, f"benchmarks/{png.name}", abs_src_path=str(png)))
    return files


def undocumented(config) -> list:
    """Public functions, classes and properties of the documented modules that have no docstring."""
    import griffe

    missing = []

    def walk(obj) -> None:
        for name, member in obj.members.items():
            if member.is_alias or (name.startswith("_") and name not in ("_search", "_batch_search")):
                continue
            if obj.is_module and obj.exports is not None and name not in obj.exports:
                continue
            if member.is_function or member.is_class or (member.is_attribute and "property" in member.labels):
                if member.docstring is None or not member.docstring.value.strip():
                    missing.append(member.path)
            if member.is_class:
                walk(member)

    paths = [str(ROOT / "python"), str(STUBS)]
    for name in ("kestrel", "kestrel.distributed", "kestrel.web", "kestrelLib"):
        walk(griffe.load(name, search_paths=paths, allow_inspection=False, find_stubs_package=True))
    return missing


def on_post_build(config):
    missing = undocumented(config)
    if missing:
        log.info("public names without a docstring (%d): %s", len(missing), ", ".join(missing))
