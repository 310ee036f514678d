"""The package's version, its `--version`, the `orvatensors` command of the
build environment, and a namespace that holds only what the package offers."""
import os
import subprocess

import pytest

import orvatensors
from conftest import BUILD_DIR, ROOT
from package_support import cli


def test_version_is_the_one_the_built_distribution_carries(tmp_path, monkeypatch):
    backend = pytest.importorskip("scikit_build_core.build")
    monkeypatch.chdir(ROOT)  # the backend reads pyproject.toml from here
    dist_info = backend.prepare_metadata_for_build_wheel(str(tmp_path))
    fields = dict(line.split(": ", 1) for line in (tmp_path / dist_info / "METADATA").read_text().splitlines()
                  if ": " in line)
    assert fields["Name"] == "orvatensors" and fields["Version"] == orvatensors.__version__


# The wrapper on the environment's PATH, run from a folder where the package's
# sources could shadow the build.
@pytest.mark.parametrize("command", [
    cli,
    lambda *args: subprocess.run([str(ROOT / "scripts" / "bin" / "orvatensors"), *args], cwd=ROOT / "src",
                                 env=dict(os.environ, ORVATENSORS_BUILD_DIR=str(BUILD_DIR)),
                                 capture_output=True, text=True, timeout=120),
], ids=["python -m orvatensors", "scripts/bin/orvatensors"])
def test_version_option_prints_the_version(command):
    shown = command("--version")
    assert (shown.returncode, shown.stdout, shown.stderr) == (0, f"orvatensors {orvatensors.__version__}\n", "")


def test_command_wrapper_explains_a_missing_build(tmp_path):
    shown = subprocess.run([str(ROOT / "scripts" / "bin" / "orvatensors"), "--version"],
                           env=dict(os.environ, ORVATENSORS_BUILD_DIR=str(tmp_path)), capture_output=True, text=True)
    assert shown.returncode == 1 and "holds no built module: run scripts/env make build-package" in shown.stderr


def test_namespace_lists_the_api_not_its_imports():
    listed = dir(orvatensors)
    assert not {"Any", "TYPE_CHECKING", "annotations", "importlib", "typing"} & set(listed)
    assert not [name for name in listed if name.startswith("_") and not name.startswith("__")]
    assert set(orvatensors.__all__) <= set(listed) and "__version__" in listed
    assert [name for name in vars(orvatensors) if name in {"Any", "TYPE_CHECKING", "annotations", "importlib"}] == []
