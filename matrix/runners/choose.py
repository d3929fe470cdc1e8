"""Which Wines a run of the matrix has, in order: the system's, the
releases', the user's own (each launcher asked once whether it is a Wine);
each plainly, then under each load condition (--stress) as a column of its
own. The runners' first step, before anything is installed or built: what it
refuses is a bad command line."""

import dataclasses
import os
import shutil
import subprocess

from kit import procs, wine

from . import releases, wine_side
from ..asked import options
from ..records import model

# What a launcher given with --wine has to answer --version within, when the
# command line is read; one that takes longer is left to the matrix's limit.
QUICK_VERSION = 3


class NotAWine(Exception):
    """A launcher that is not there (missing), or does not run as a Wine; the
    message says which."""

    def __init__(self, message, missing=False):
        super().__init__(message)
        self.missing = missing


class BadChoice(Exception):
    """The Wines asked for cannot be had; the message says why, in one line."""


def wine_launcher(launcher):
    """(the launcher's full path, what it says it is or None when it did not
    answer in time), once it has shown that it is a Wine; NotAWine otherwise.
    Asked once, its whole process group ended when it takes too long."""
    found = shutil.which(launcher)
    if found is None:
        raise NotAWine("no Wine launcher %r" % model.shown(launcher), missing=True)
    try:
        result = procs.run(wine.version_argv(), env=dict(os.environ, WINE=found), timeout=QUICK_VERSION, group=True)
    except subprocess.TimeoutExpired:
        return os.path.abspath(found), None  # it may hang: the matrix tells, within its limit
    said = wine.version_of(result)
    if said is None:
        raise NotAWine("the Wine launcher %r does not run (%s --version failed)" % (model.shown(launcher),
                                                                                model.shown(launcher)))
    return os.path.abspath(found), said


def columns(asked):
    """The columns of asked (options.WinesAsked), in order: each Wine plainly
    when --wines wants it, then under each condition. --wines names Wines, or a
    Wine's column under a condition alone ("bookworm.chaos")."""
    known = releases.wines()
    for label, _ in asked.own:
        if label in [w.label for w in known]:
            raise BadChoice("the label %r is taken" % label)
        known.append(wine_side.Wine(label, None))
    slugs = [c.slug for c in asked.stress]
    labels = [w.label for w in known] + ["%s.%s" % (w.label, slug) for w in known for slug in slugs]
    unknown = [w for w in asked.names or [] if w not in labels]
    if unknown:
        raise BadChoice("--wines names no Wine %r (there are %s)" % (model.shown(unknown[0]), ", ".join(labels)))

    def wanted(label):
        return asked.names is None or label in asked.names
    known = [w for w in known if wanted(w.label) or any(wanted("%s.%s" % (w.label, slug)) for slug in slugs)]
    for label, build in asked.builds.items():
        if label not in [w.label for w in known]:
            raise BadChoice("--build names %r, which is not among the Wines to run" % model.shown(label))
        next(w for w in known if w.label == label).build = build
    own = dict(asked.own)
    for w in known:
        if w.label in own:
            try:
                w.launcher, w.version = wine_launcher(own[w.label])
            except NotAWine as e:
                raise BadChoice(str(e))
    made = []
    for w in known:
        made += [w] if wanted(w.label) else []
        made += [w.under(c, asked.seed) for c in asked.stress if wanted(w.label) or wanted("%s.%s" % (w.label, c.slug))]
    return made


def resolve(chosen):
    """chosen (options.RunOptions or options.TreesOptions) with its Wines; a
    choice that cannot be had ends the program as a bad command line does."""
    try:
        wines = columns(chosen.asked)
        compare = chosen.until_sure.compare if getattr(chosen, "until_sure", None) else None
        missing = [label for label in compare or [] if label not in [w.label for w in wines]]
        if missing:
            raise BadChoice("--compare names %r, which is not among the Wines to run" % missing[0])
    except BadChoice as e:
        options.refuse(options.COMMAND_OF[type(chosen)], str(e))
    return dataclasses.replace(chosen, wines=wines)
