"""Korvane, an ONNX Runtime execution provider that runs models through MLX.

    import onnxruntime as ort
    import korvane_ep
    ort.register_execution_provider_library(korvane_ep.EP_NAME, korvane_ep.get_library_path())
"""

from pathlib import Path

# The provider takes the name it is registered under; register it as EP_NAME
# and pick its devices by the same name.
EP_NAME = "KorvaneExecutionProvider"


def get_library_path():
    """Absolute path of the provider library installed with this package."""
    return str(Path(__file__).resolve().parent / "libkorvane_ep.so")
