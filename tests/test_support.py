"""What every Python test shares about cases that cannot run: under CI=true a missing tool or
right is a failure; elsewhere the case is skipped, and the test's exit code 77 makes CTest show
the whole test as skipped rather than passed."""

import os
import sys
import unittest

SKIPPED = 77
IN_CI = os.environ.get("CI") == "true"


def requires(condition, reason):
    """Decorates a case or a class that can only run when condition holds."""
    if condition:
        return lambda item: item
    if IN_CI:
        def fail(item):
            if isinstance(item, type):
                def set_up_class(cls):
                    raise AssertionError(f"cannot run under CI: {reason}")
                item.setUpClass = classmethod(set_up_class)
                return item
            def failing(*args, **kwargs):
                raise AssertionError(f"cannot run under CI: {reason}")
            failing.__name__ = item.__name__
            return failing
        return fail
    return unittest.skip(reason)


def cannot_run(reason):
    """Ends a whole test that cannot run at all: failed under CI, skipped elsewhere."""
    print(f"{'FAIL' if IN_CI else 'SKIPPED'}: {reason}", file=sys.stderr)
    sys.exit(1 if IN_CI else SKIPPED)


def main(argv=None):
    """Runs the module's cases; exits 77 when all that ran passed but some were skipped."""
    program = unittest.main(argv=argv, verbosity=2, exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if result.skipped else 0)
