"""Loading the provider library through the real ONNX Runtime."""

import ctypes
from pathlib import Path

import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper

from support import korvane


def _tiny_model():
    node = helper.make_node("Relu", ["x"], ["y"], name="relu0")
    graph = helper.make_graph(
        [node], "tiny",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [3])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def test_registers_one_device_bound_to_cpu():
    devs = korvane.devices()
    assert len(devs) == 1
    dev = devs[0]
    assert dev.ep_name == "KorvaneExecutionProvider"
    assert dev.ep_vendor == "korvane"
    assert dev.ep_metadata.get("version") == "0.29.6"
    assert dev.device.type == ort.OrtHardwareDeviceType.CPU


def test_registration_under_another_name_reports_it():
    devs = korvane.devices("KorvaneUnderAnotherName")
    assert [d.ep_name for d in devs] == ["KorvaneUnderAnotherName"]


def test_session_runs_with_fallback_disabled():
    sess = korvane.session(_tiny_model())
    x = np.array([-1.0, 0.5, 2.0], np.float32)
    (y,) = sess.run(None, {"x": x})
    np.testing.assert_array_equal(y, np.maximum(x, 0))


def test_vendor_id_through_the_real_api_base():
    ort_lib = next(Path(ort.__file__).parent.joinpath("capi").glob("libonnxruntime.so*"))
    host = ctypes.CDLL(str(ort_lib))
    host.OrtGetApiBase.restype = ctypes.c_void_p
    ep = ctypes.CDLL(str(korvane.LIB))
    ep.CreateEpFactories.restype = ctypes.c_void_p
    ep.CreateEpFactories.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p,
                                     ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t,
                                     ctypes.POINTER(ctypes.c_size_t)]
    factories = (ctypes.c_void_p * 1)()
    count = ctypes.c_size_t(9)
    status = ep.CreateEpFactories(None, host.OrtGetApiBase(), None, factories, 1,
                                  ctypes.byref(count))
    assert status is None and count.value == 1
    slots = ctypes.cast(factories[0], ctypes.POINTER(ctypes.c_void_p))
    assert ctypes.cast(factories[0], ctypes.POINTER(ctypes.c_uint32))[0] == 29
    get_vendor_id = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p)(slots[6])
    get_name = ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.c_void_p)(slots[1])
    assert get_vendor_id(factories[0]) == 4203
    assert get_name(factories[0]) == b"KorvaneExecutionProvider"
    ep.ReleaseEpFactory.argtypes = [ctypes.c_void_p]
    ep.ReleaseEpFactory.restype = ctypes.c_void_p
    assert ep.ReleaseEpFactory(factories[0]) is None


def test_verbose_mode_logs_device_binding():
    proc = korvane.run_python(
        """
        from support import korvane
        korvane.devices()
        """,
        env={"KORVANE_EP_VERBOSE": "1"})
    assert proc.returncode == 0, proc.stderr
    assert "[korvane-core] INFO: GetSupportedDevices: bound to CPU device" in proc.stderr


def test_quiet_by_default():
    proc = korvane.run_python("from support import korvane\nkorvane.devices()\n")
    assert proc.returncode == 0, proc.stderr
    assert "[korvane-core]" not in proc.stderr
