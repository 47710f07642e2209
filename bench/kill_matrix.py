#!/usr/bin/env python3
"""Kills the `kestrel` command's writes and checks what survives: the kill table per command and per mode.

    KESTREL_BUILD_DIR=build/dev python bench/kill_matrix.py [--kills 100] [--seed 1]
        [--mode external,kill,drop,prefix,garble] [--steps 16] [--base 1500] [--dir FOLDER]
        [--out bench/results/kill_matrix.md]

Commands: build, build-over, add, update, delete and (injected modes) build-hot, each in a child process of its own
on small inputs made from the MOSES fixture; tests/kill_harness.py says what each runs and what is checked.

Modes:
  external     `--kills` SIGKILLs sent from outside, spread over build, build-over, add and update, each at a
               seeded random time, uniform over the command's run time (measured first by a run to the end).
  kill         KESTREL_FAULT_KILL_AFTER_WRITE: the child kills itself right after a chosen durable step of the
               command. The driver counts steps per store call, so the child runs the CLI's main() under a
               small shim (SHIM in tests/kill_harness.py) that counts each store call's steps and sets the
               switch for the one call that holds the chosen step: every step of the command is reachable,
               also those of a short call after a long one. Every step (--steps 0), or the first and last step of each store call
               and a seeded draw over the others, up to N in all (--steps N).
  drop, prefix, garble   the same steps with KESTREL_FAULT_POWER_CUT=drop|prefix|garble: at the kill step the
               journal driver also loses the writes made since the last sync, keeps a prefix of them, or
               garbles the last one, as a power cut would (the page cache of a killed process survives).

The runs and their checks are tests/kill_harness.py's (its docstring also says what each column means).
"""
from __future__ import annotations

import argparse
import random
import shutil
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Tuple

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from kill_harness import (COMMANDS, MODES, Calls, Inputs, Outcome, build_force_flag, check,  # noqa: E402
                          count_steps, make_inputs, prepare, run_external, run_injected, start_and_kill)

# ---- steps -------------------------------------------------------------------------------------------------

def sample_steps(calls: Calls, count: int, rng: random.Random) -> List[int]:
    """Every step of the command (count 0 or at least the total), or `count` of them: the first and last step
    of every call that takes any, and a seeded uniform draw over all steps for the rest."""
    total = sum(n for _, n in calls)
    if count <= 0 or count >= total:
        return list(range(1, total + 1))
    chosen, start = set(), 0
    for _, n in calls:
        if n:
            chosen.update((start + 1, start + n))
        start += n
    rest = [k for k in range(1, total + 1) if k not in chosen]
    chosen.update(rng.sample(rest, max(0, min(len(rest), count - len(chosen)))))
    return sorted(chosen)


# ---- the table ---------------------------------------------------------------------------------------------

COLUMNS = ("runs", "killed", "finished", "before", "after", "third", "error", "lost", "wrong", "hidden",
           "ghost", "by-id", "leftover", "hot")


def table(outcomes: List[Outcome], mode: str) -> str:
    rows = []
    commands = [c for c in COMMANDS + ("build-hot",) if any(o.command == c and o.mode == mode for o in outcomes)]
    for c in commands:
        os_ = [o for o in outcomes if o.command == c and o.mode == mode and o.state != "skip"]
        cell = {
            "runs": len(os_), "killed": sum(o.ran == "killed" for o in os_),
            "finished": sum(o.ran in ("finished", "refused") for o in os_),
            "before": sum(o.state == "before" for o in os_), "after": sum(o.state == "after" for o in os_),
            "third": sum(o.state == "third" for o in os_), "error": sum(o.state == "error" for o in os_),
            "leftover": sum(bool(o.leftovers) for o in os_), "hot": sum(o.hot for o in os_),
        }
        for name, attr in (("lost", "lost"), ("wrong", "wrong"), ("hidden", "hidden"), ("ghost", "ghost"),
                           ("by-id", "by_id")):
            runs = sum(bool(getattr(o, attr)) for o in os_)
            mols = sum(getattr(o, attr) for o in os_)
            cell[name] = f"{runs}/{mols}" if runs else "0"
        rows.append([c] + [str(cell[k]) for k in COLUMNS])
    head = ["command", *COLUMNS]
    widths = [max(len(r[i]) for r in [head] + rows) for i in range(len(head))]
    fmt = lambda r: "| " + " | ".join(v.ljust(w) for v, w in zip(r, widths)) + " |"
    lines = [f"mode {mode}", fmt(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += [fmt(r) for r in rows]
    return "\n".join(lines)


LEGEND = ("states (one per run): before / after = exactly the molecules before / after the command; third = "
          "neither; error = the package or h5py cannot read the file after the recovering open. Problems "
          "(runs/molecules): lost = molecules stored before that are gone or changed; wrong = molecules "
          "neither old nor new; hidden = rows a search by their own fingerprint at 1.0 misses; ghost = hits "
          "that are not the query; by-id = SMILES look-up by ID wrong; leftover = runs that left journals or "
          "temporary files (for builds: after a later build); hot = runs that left a hot journal.")


# ---- main --------------------------------------------------------------------------------------------------

def reference_runs(ins: Inputs, scratch: Path) -> Tuple[Dict[str, float], List[Outcome]]:
    """Each command once to its end: its run time (the span external kills are drawn from) and its check."""
    times, outs = {}, []
    for c in COMMANDS:
        case = prepare(ins, c, scratch / f"ref-{c}")
        run = start_and_kill(case.args)
        times[c] = run.seconds
        out = Outcome(c, "reference", f"{run.seconds:.2f}s", "finished" if run.status == 0 else "failed")
        if run.status != 0:
            out.notes.append(run.stderr.strip()[-200:])
        outs.append(check(case, out, ins))
    return times, outs


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kills", type=int, default=100, help="external SIGKILLs in all (default 100)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--mode", default="external", help="comma list of: " + ", ".join(MODES) + " (or all)")
    ap.add_argument("--steps", type=int, default=16, help="injected steps per command and mode, at least the "
                    "first and last of each store call (default 16; "
                    "0: every step)")
    ap.add_argument("--base", type=int, default=1500, help="molecules in the database (default 1500)")
    ap.add_argument("--dir", help="work folder (default: a temporary one, removed)")
    ap.add_argument("--verbose", "-v", action="store_true", help="one line per run")
    ap.add_argument("--out", help="also write the summary and the tables here (e.g. bench/results/kill_matrix.md)")
    args = ap.parse_args(argv)
    modes = MODES if args.mode == "all" else tuple(args.mode.split(","))
    for m in modes:
        if m not in MODES:
            ap.error(f"unknown mode {m!r}")
    import kestrelLib

    scratch = Path(args.dir) if args.dir else Path(tempfile.mkdtemp(prefix="kill_matrix-"))
    t0 = time.perf_counter()
    try:
        ins = make_inputs(scratch / "inputs", base=args.base, add=args.base // 3, update=args.base // 7,
                          seed=args.seed)
        rng = random.Random(args.seed)
        changed = sum(1 for m in ins.base if ins.after_update[m] != ins.base[m])
        head = (f"kestrelLib {kestrelLib.__file__}; base {len(ins.base)} molecules, add "
                f"{len(ins.after_add) - len(ins.base)}, update {changed} stored and "
                f"{len(ins.after_update) - len(ins.base)} new IDs, delete {len(ins.base) - len(ins.after_delete)}, "
                f"build {len(ins.after_build)}; "
                f"build --force: {'yes' if build_force_flag() else 'no'}; seed {args.seed}; modes "
                f"{','.join(modes)}, {args.kills} external kills, {args.steps or 'every'} steps per command")
        print(head, flush=True)
        times, refs = reference_runs(ins, scratch)
        refline = "reference runs (no kill): " + "; ".join(
            f"{o.command} {times[o.command]:.1f} s {o.state}" + (f" ({', '.join(o.problems())})" if o.problems()
                                                                 else "")
            + (f" [{' | '.join(o.notes[:2])}]" if o.notes else "") for o in refs)
        print(refline, flush=True)
        outcomes: List[Outcome] = []
        shown: Dict[Tuple[str, str], int] = {}

        def record(o: Outcome) -> None:
            outcomes.append(o)
            key = (o.mode, o.command)
            if args.verbose or (o.problems() and shown.get(key, 0) < 2):
                shown[key] = shown.get(key, 0) + 1
                print("  " + o.line(), flush=True)

        counted: Dict[str, Calls] = {}
        for mode in modes:
            if mode == "external":
                for i in range(args.kills):
                    c = COMMANDS[i % len(COMMANDS)]
                    record(run_external(ins, c, scratch / "run", rng.uniform(0.0, times[c])))
                print(table(outcomes, mode), flush=True)
                continue
            for c in COMMANDS + ("build-hot",):
                probed = "update" if c == "build-hot" else c
                if probed not in counted:
                    counted[probed], ref = count_steps(ins, probed, scratch / "run")
                    if ref.problems():
                        print("  " + ref.line(), flush=True)
                    print(f"  {probed}: store calls (durable steps) " + ", ".join(
                        f"{name} {n}" for name, n in counted[probed] if n), flush=True)
                steps = sample_steps(counted[probed], args.steps, rng)
                for k in steps:
                    record(run_injected(ins, c, scratch / "run", mode, counted[probed], k))
            print(table(outcomes, mode), flush=True)
        bad = [o for o in outcomes if o.lost or o.hidden]
        summary = [head, refline] + [table(outcomes, mode) + "\n" for mode in modes] + [
            LEGEND, f"{len(outcomes)} runs in {time.perf_counter() - t0:.0f} s; runs with lost or hidden "
            f"molecules: {len(bad)}"]
        print()
        print("\n".join(summary[2:]))
        if args.out:
            Path(args.out).write_text("```\n" + "\n".join(summary) + "\n```\n")
        return 0
    finally:
        if not args.dir:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
