"""The Python package: `pip install .` into a fresh environment, used from
another folder, and the README's snippet run as written."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from onnx import TensorProto, helper

from support import korvane

ROOT = korvane.ROOT


def parent_site_dirs():
    """The folders this interpreter takes installed packages from."""
    return [Path(p) for p in sys.path if Path(p).is_dir() and any(Path(p).glob("*.dist-info"))]


def plain_env():
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("KORVANE_EP_", "SPDLOG_", "PYTHON"))}
    env["KORVANE_EP_NO_COMPILE"] = "1"
    return env


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A fresh virtual environment holding this interpreter's packages (linked,
    nothing downloaded) and korvane_ep installed from the clone, built in the
    clone's build tree."""
    venv = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    py = venv / "bin" / "python"
    site = Path(subprocess.run([str(py), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                               check=True, capture_output=True, text=True).stdout.strip())
    for parent in parent_site_dirs():
        for entry in parent.iterdir():
            target = site / entry.name
            if not target.exists() and not entry.name.startswith("korvane"):
                target.symlink_to(entry)
    build = ROOT / "build"
    if korvane.LIB != build / "libkorvane_ep.so":
        pytest.skip("KORVANE_EP_LIB names another library than the package builds")
    if not (build / "CMakeCache.txt").exists():
        pytest.skip("no configured build tree to reuse")
    # The package builds Release; this reuses the clone's RelWithDebInfo tree
    # (compiled already), so only the install's stripping is the package's own.
    done = subprocess.run(
        [str(py), "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
         "--disable-pip-version-check", f"-Cbuild-dir={build}",
         "-Ccmake.build-type=RelWithDebInfo", "-Ccmake.define.KORVANE_BUILD_TESTS=ON", str(ROOT)],
        capture_output=True, text=True, env=plain_env(), timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    return py


def add_model(path):
    node = helper.make_node("Add", ["a", "b"], ["y"], name="add0")
    graph = helper.make_graph(
        [node], "add",
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, [2, 3]) for n in ("a", "b")],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3])])
    path.write_bytes(helper.make_model(
        graph, opset_imports=[helper.make_opsetid("", 17)]).SerializeToString())


def run_in(py, folder, code):
    return subprocess.run([str(py), "-c", textwrap.dedent(code)], cwd=folder, env=plain_env(),
                          capture_output=True, text=True, timeout=300)


def test_package_runs_a_model_from_another_folder(installed, tmp_path):
    add_model(tmp_path / "model.onnx")
    done = run_in(installed, tmp_path, """
        import numpy as np, onnxruntime as ort, korvane_ep, mlx
        from pathlib import Path
        lib = Path(korvane_ep.get_library_path())
        assert lib.is_absolute() and lib.parent == Path(korvane_ep.__file__).parent, lib
        ort.register_execution_provider_library(korvane_ep.EP_NAME, str(lib))
        so = ort.SessionOptions()
        so.add_provider_for_devices(
            [d for d in ort.get_ep_devices() if d.ep_name == korvane_ep.EP_NAME], {})
        so.add_session_config_entry("session.record_ep_graph_assignment_info", "1")
        s = ort.InferenceSession("model.onnx", so)
        s.disable_fallback()
        a = np.ones((2, 3), np.float32)
        (y,) = s.run(None, {"a": a, "b": a})
        assert (y == 2).all()
        where = {n.name: g.ep_name for g in s.get_provider_graph_assignment_info() for n in g.get_nodes()}
        assert where == {"add0": korvane_ep.EP_NAME}, where
        maps = Path("/proc/self/maps").read_text()
        print(sorted({l.split()[-1] for l in maps.splitlines() if "libmlx" in l}))
        print(Path(list(mlx.__path__)[0]).resolve())
        print(lib)
    """)
    assert done.returncode == 0, done.stdout + done.stderr
    loaded, mlx_dir, lib = done.stdout.splitlines()
    assert str(Path(lib)).startswith(str(installed.parent.parent)), lib
    assert f"{mlx_dir}/lib/libmlx.so" in loaded, (loaded, mlx_dir)
    # libmlx is found next to the installed package, not through the clone.
    runpath = subprocess.run(["readelf", "-d", lib], capture_output=True, text=True).stdout
    assert re.search(r"R(UN)?PATH.*\[\$ORIGIN/\.\./mlx/lib[:\]]", runpath), runpath
    # The installed library carries no debug information, though the tree it
    # came from was built with it.
    sections = subprocess.run(["readelf", "-S", "-W", lib], capture_output=True, text=True).stdout
    assert ".text" in sections and ".debug_" not in sections, sections
    built = subprocess.run(["readelf", "-S", "-W", str(ROOT / "build" / "libkorvane_ep.so")],
                           capture_output=True, text=True).stdout
    assert ".debug_info" in built


def readme_snippet():
    text = (ROOT / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    assert blocks, "README.md has no Python snippet"
    return blocks[0]


def test_readme_snippet_runs_as_written(installed, tmp_path):
    add_model(tmp_path / "model.onnx")
    code = readme_snippet() + textwrap.dedent("""
        import numpy as np
        a = np.ones((2, 3), np.float32)
        (y,) = session.run(None, {"a": a, "b": a})
        assert (y == 2).all()
        assert session.get_providers()[0] == korvane_ep.EP_NAME, session.get_providers()
    """)
    done = run_in(installed, tmp_path, code)
    assert done.returncode == 0, code + done.stdout + done.stderr
