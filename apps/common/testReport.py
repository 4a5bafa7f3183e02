"""What the Python end-to-end tests share: failed checks are counted and
printed, and the run ends with a status that says whether any failed.

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "..", "common"))
    from testReport import check, finish
"""

import sys

failures = []


def check(cond, what):
    """Counts a failure (printed at once) unless cond holds; returns cond."""
    if not cond:
        failures.append(what)
        print("FAIL: " + what)
    return cond


def finish(summary, note=None):
    """Ends the run: status 1 after any failure (with `note`, if given,
    after their count), else 0 with `summary`."""
    if failures:
        print("%d failure(s)%s" % (len(failures), "; " + note if note else ""))
        sys.exit(1)
    print(summary)
    sys.exit(0)
