"""The package's folders import only themselves and the folders below them,
with no circle of imports: the check `make lint` runs, run here too so that
every test run holds to it."""
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_the_package_floors_import_only_downward_and_in_no_circle():
    proc = subprocess.run([sys.executable, str(ROOT / "scripts" / "check_layers.py"), str(ROOT / "src" / "orvatensors")],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
