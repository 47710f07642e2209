"""`python -m kestrel.web serve DB ...`: the same `serve` subcommand that `kestrel serve` runs."""
import argparse
import sys

from . import add_serve_parser


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="kestrel")
    add_serve_parser(parser.add_subparsers(dest="command", required=True))
    args = parser.parse_args(argv)
    try:
        return args.func(args)
    except (ValueError, OSError) as e:
        print(f"kestrel {args.command}: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
