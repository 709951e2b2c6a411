"""The emulated-card fixture: what one test leaves behind fails that test,
not the ones after it."""
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import zkruntime

LEFTOVER_TESTS = """
import zkruntime as zk


def test_fails_holding_an_accelerator(card):
    acc = zk.Accelerator()
    assert acc is None


def test_after_it(card):
    assert card.held() == []
"""


def test_a_failed_tests_accelerator_fails_it_alone(tmp_path):
    """A test that fails while its frames hold an accelerator on its card
    (each card of the fixture once): that failure is reported, and the tests
    after it open cards of their own and pass."""
    shutil.copy(Path(__file__).with_name("conftest.py"), tmp_path / "conftest.py")
    (tmp_path / "test_leftover.py").write_text(textwrap.dedent(LEFTOVER_TESTS))
    # The module this run loaded, wherever the run was started from.
    env = dict(os.environ, PYTHONPATH=str(Path(zkruntime.__file__).parent))
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path)],
                         capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    summary = (run.stdout.strip().splitlines() or [""])[-1]
    assert "2 failed, 2 passed" in summary and "error" not in summary, run.stdout + run.stderr
