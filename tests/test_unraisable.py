"""The shared report of a failure that cannot be raised, which bemtor, zentar and harmonize use."""
import pytest

from conftest import run_python


@pytest.mark.parametrize("printed", [False, True], ids=["hook-only", "printed"])
@pytest.mark.parametrize("other_thread", [False, True], ids=["lock-held", "foreign-thread"])
def test_report_reaches_the_hook_once_under_the_helper_name(level, printed, other_thread):
    code = f"""
import sys; sys.path.insert(0, 'tests')
from conftest import load_test_module
probe = load_test_module({level}, "unraisable_probe")
seen = []
sys.unraisablehook = lambda u: seen.append((u.exc_type.__name__, u.object))
probe.report({printed}, {other_thread})
print(seen, sys.exc_info()[0])
"""
    result = run_python(code)
    assert result.stdout.strip() == "[('MemoryError', 'unraisable_probe.helper')] None", result.stderr
    assert ("MemoryError" in result.stderr) == printed, result.stderr
