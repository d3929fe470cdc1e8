"""Command lines of the kit's tools: argparse, with a bad command line told in
one line on standard error (argparse's own words) and exit status 2.

    parser = cli.parser("matrix", "bash scripts/matrix.sh [--runs N] ...", __doc__)
"""

import argparse
import re

LONGEST_USAGE = 120  # characters of a usage that still goes into the one line


class _Parser(argparse.ArgumentParser):
    bad_status = 2

    def error(self, message):
        usage = " ".join(self.format_usage().split())
        hint = usage if len(usage) <= LONGEST_USAGE else "--help tells the usage"
        self.exit(self.bad_status, "%s: %s (%s)\n" % (self.prog, " ".join(message.split()), hint))


def parser(prog, usage=None, description=None, bad_status=2):
    """An ArgumentParser named prog. usage is the usage line without "usage: "
    (argparse makes one when None); description is shown by --help.
    bad_status: the exit status of a bad command line."""
    made = _Parser(prog=prog, usage=usage, description=description, allow_abbrev=False,
                   formatter_class=argparse.RawDescriptionHelpFormatter)
    made.bad_status = bad_status
    return made


def positive(text):
    """An argparse type: a whole number of at least 1."""
    if not re.fullmatch(r"[0-9]+", text) or int(text) < 1:
        raise argparse.ArgumentTypeError("needs a positive whole number, not %r" % text)
    return int(text)


def commands(parser):
    """The sub-parsers of parser's commands, one of which a command line must name."""
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True, parser_class=_Parser)
    sub.parent_prog = parser.prog
    return sub


def command(sub, name, usage, description, bad_status=2, prog=None):
    """A command's own parser among sub (commands()): its usage, its help, its bad status, and
    the name its lines begin with (prog, by default its parent's)."""
    made = sub.add_parser(name, prog=prog or sub.parent_prog, usage=usage,
                          description=description, allow_abbrev=False,
                          formatter_class=argparse.RawDescriptionHelpFormatter)
    made.bad_status = bad_status
    return made


def chosen(parser, name):
    """The parser of the command name among parser's commands."""
    sub = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    return sub.choices[name]
