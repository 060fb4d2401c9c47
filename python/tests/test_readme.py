"""The README's Python examples and examples/local_cluster.py run as shown."""

import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"


def run(args):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=60, cwd=ROOT)


@pytest.mark.parametrize("block", re.findall(r"```python\n(.*?)```", README.read_text(), re.S))
def test_readme_example_runs(block):
    result = run(["-c", block])
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['a', 'b', 'c']"


def test_local_cluster_example_shows_the_leave():
    result = run([str(ROOT / "examples" / "local_cluster.py")])
    assert result.returncode == 0, result.stderr
    assert "event: MemberLeft third" in result.stdout
    assert result.stdout.strip().endswith("members seen by first: ['first', 'second']")
