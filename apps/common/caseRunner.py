"""What the Python end-to-end tests that run a table of cases share: a
failed check ends its case, each case runs in a new temporary directory,
and the run ends with a status that says whether any failed.

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "..", "common"))
    from caseRunner import Failure, check, run_cases
"""

import tempfile


class Failure(Exception):
    pass


def check(cond, what):
    """Ends the running case with `what` unless cond holds."""
    if not cond:
        raise Failure(what)


def run_cases(cases):
    """Runs each (name, case) of `cases` with a new temporary directory,
    prints the failures and a count, and returns the exit status: 1 after
    any failure, else 0."""
    failures = []
    for name, case in cases:
        with tempfile.TemporaryDirectory() as tmp:
            try:
                case(tmp)
            except Failure as f:
                failures.append("%s: %s" % (name, f))
    for f in failures:
        print("FAIL " + f)
    print("%d passed, %d failed" % (len(cases) - len(failures), len(failures)))
    return 1 if failures else 0
