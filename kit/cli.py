"""Command lines of the kit's tools: argparse, with a bad command line told in
one line on standard error and exit status 2.

    parser = cli.parser("matrix", "bash scripts/matrix.sh [--runs N] ...", __doc__)
"""

import argparse
import re


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        usage = " ".join(self.format_usage().split())
        self.exit(2, "%s: %s (%s)\n" % (self.prog, _plain(message), usage))


def _plain(message):
    """argparse's own words for the two commonest mistakes, said as the kit says them."""
    unknown = re.fullmatch(r"unrecognized arguments: (\S+).*", message)
    if unknown:
        return "unknown argument %r" % unknown.group(1)
    argument = re.fullmatch(r"argument ([^/:]+)(?:/[^:]+)?: (.*)", message, re.S)
    if argument and argument.group(2) in ("expected one argument", "expected at least one argument"):
        return "%s needs a value" % argument.group(1)
    if argument and argument.group(1).lower() in argument.group(2).lower():
        return argument.group(2)  # the message names its argument already
    return message


def parser(prog, usage=None, description=None):
    """An ArgumentParser named prog. usage is the usage line without "usage: "
    (argparse makes one when None); description is shown by --help."""
    return _Parser(prog=prog, usage=usage, description=description, allow_abbrev=False,
                   formatter_class=argparse.RawDescriptionHelpFormatter)


def positive(name):
    """An argparse type: a whole number of at least 1, named name in the error."""
    def convert(text):
        if not re.fullmatch(r"[0-9]+", text) or int(text) < 1:
            raise argparse.ArgumentTypeError("%s needs a positive whole number, not %r" % (name, text))
        return int(text)
    return convert
