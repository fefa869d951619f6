"""A small synthetic decoder (4-bit MatMulNBits projections, GroupQueryAttention
with in-op rotary over a preallocated key/value buffer, RMSNormalization and a
SwiGLU MLP) with seeded random weights, and a driver that runs one prefill and
greedy or given decode steps through ONNX Runtime with IOBinding, the past and
present buffers being one shared OrtValue per layer and kind."""

from dataclasses import dataclass

import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

BLOCK, BITS = 32, 4
EPS = 1e-5  # RMSNormalization's default epsilon


@dataclass(frozen=True)
class Config:
    vocab: int = 96
    hidden: int = 64
    heads: int = 4
    kv_heads: int = 2
    head_size: int = 16
    intermediate: int = 128
    layers: int = 2
    capacity: int = 64
    max_positions: int = 64


SMALL = Config()
BENCH = Config(vocab=4096, hidden=1024, heads=16, kv_heads=4, head_size=64, intermediate=2816,
               layers=4, capacity=128, max_positions=128)


@dataclass
class Packed:
    """MatMulNBits weights for y = x @ W^T, W [n, k]: low nibble first,
    zero point 8, one float32 scale per block of 32 along k."""
    b: np.ndarray       # uint8 [n, k / 32, 16]
    scales: np.ndarray  # float32 [n * k / 32]

    @property
    def n(self):
        return self.b.shape[0]

    @property
    def k(self):
        return self.b.shape[1] * BLOCK

    def dense(self):
        """W [n, k] as float32."""
        lo, hi = self.b & 0x0F, self.b >> 4
        q = np.stack([lo, hi], -1).reshape(self.n, self.k).astype(np.float32) - 8.0
        return q * np.repeat(self.scales.reshape(self.n, -1), BLOCK, axis=1)


def _packed(n, k, rng):
    assert k % BLOCK == 0, k
    b = rng.integers(0, 256, size=(n, k // BLOCK, BLOCK // 2), dtype=np.uint8)
    # Values -8..7 times the scale: rows of about unit gain on unit inputs.
    scales = ((rng.random(n * k // BLOCK) * 0.5 + 0.75) / (4.6 * np.sqrt(k))).astype(np.float32)
    return Packed(b, scales)


def _norm_weight(n, rng):
    return (rng.random(n) * 0.4 + 0.8).astype(np.float32)


def rotary_caches(cfg):
    """cos and sin of p * theta_j, theta_j = 10000^(-2j / head_size): [max_positions, head_size / 2]."""
    half = cfg.head_size // 2
    theta = 10000.0 ** (-2.0 * np.arange(half) / cfg.head_size)
    ang = np.arange(cfg.max_positions)[:, None] * theta[None, :]
    return np.cos(ang).astype(np.float32), np.sin(ang).astype(np.float32)


def make_weights(cfg, seed=0):
    """Seeded random weights: a dict of arrays and Packed projections by name."""
    rng = np.random.default_rng(seed)
    h, q, kv = cfg.hidden, cfg.heads * cfg.head_size, cfg.kv_heads * cfg.head_size
    w = {"embed": rng.standard_normal((cfg.vocab, h)).astype(np.float32)}
    for i in range(cfg.layers):
        p = f"l{i}."
        w[p + "attn_norm"] = _norm_weight(h, rng)
        w[p + "q"], w[p + "k"], w[p + "v"] = _packed(q, h, rng), _packed(kv, h, rng), _packed(kv, h, rng)
        w[p + "o"] = _packed(h, q, rng)
        w[p + "mlp_norm"] = _norm_weight(h, rng)
        w[p + "gate"] = _packed(cfg.intermediate, h, rng)
        w[p + "up"] = _packed(cfg.intermediate, h, rng)
        w[p + "down"] = _packed(h, cfg.intermediate, rng)
    w["final_norm"] = _norm_weight(h, rng)
    w["lm_head"] = (rng.standard_normal((h, cfg.vocab)) / np.sqrt(h)).astype(np.float32)
    w["cos"], w["sin"] = rotary_caches(cfg)
    return w


def cache_names(cfg):
    """(past input, present output) pairs, keys then values per layer."""
    return [(f"past_key_values.{i}.{kind}", f"present.{i}.{kind}")
            for i in range(cfg.layers) for kind in ("key", "value")]


def build_model(cfg, weights):
    nodes, inits = [], []

    def init(name, arr):
        inits.append(numpy_helper.from_array(arr, name))
        return name

    def node(op, ins, out, domain="", **attrs):
        nodes.append(helper.make_node(op, ins, [out] if isinstance(out, str) else out,
                                      name=f"n{len(nodes)}_{op}", domain=domain, **attrs))
        return out

    def nbits(x, name, out):
        p = weights[name]
        return node("MatMulNBits", [x, init(name + ".b", p.b), init(name + ".s", p.scales)], out,
                    "com.microsoft", K=p.k, N=p.n, bits=BITS, block_size=BLOCK)

    def rms(x, name, out):
        return node("RMSNormalization", [x, init(name, weights[name])], out, axis=-1)

    cos, sin = init("cos_cache", weights["cos"]), init("sin_cache", weights["sin"])
    x = node("Gather", [init("embed", weights["embed"]), "input_ids"], "h0", axis=0)
    for i in range(cfg.layers):
        p = f"l{i}."
        a = rms(x, p + "attn_norm", p + "attn_in")
        q, k, v = (nbits(a, p + n, p + n + "_out") for n in "qkv")
        attn = node("GroupQueryAttention",
                    [q, k, v, f"past_key_values.{i}.key", f"past_key_values.{i}.value", "seqlens_k",
                     "total_sequence_length", cos, sin],
                    [p + "attn", f"present.{i}.key", f"present.{i}.value"], "com.microsoft",
                    num_heads=cfg.heads, kv_num_heads=cfg.kv_heads, do_rotary=1)[0]
        x = node("Add", [x, nbits(attn, p + "o", p + "o_out")], p + "res1")
        m = rms(x, p + "mlp_norm", p + "mlp_in")
        gate = nbits(m, p + "gate", p + "gate_out")
        act = node("Mul", [gate, node("Sigmoid", [gate], p + "sig")], p + "silu")
        mlp = node("Mul", [act, nbits(m, p + "up", p + "up_out")], p + "swiglu")
        x = node("Add", [x, nbits(mlp, p + "down", p + "down_out")], p + "res2")
    x = rms(x, "final_norm", "final")
    node("MatMul", [x, init("lm_head", weights["lm_head"])], "logits")

    f, vi = TensorProto.FLOAT, helper.make_tensor_value_info
    cache = [1, cfg.kv_heads, cfg.capacity, cfg.head_size]
    inputs = [vi("input_ids", TensorProto.INT64, [1, "S"])]
    inputs += [vi(past, f, cache) for past, _ in cache_names(cfg)]
    inputs += [vi("seqlens_k", TensorProto.INT32, [1]), vi("total_sequence_length", TensorProto.INT32, [])]
    outputs = [vi("logits", f, [1, "S", cfg.vocab])]
    outputs += [vi(present, f, cache) for _, present in cache_names(cfg)]
    graph = helper.make_graph(nodes, "decoder", inputs, outputs, initializer=inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 23),
                                                   helper.make_opsetid("com.microsoft", 1)])


def node_names(model):
    return [n.name for n in model.graph.node]


@dataclass
class Generation:
    logits: list   # per call: float32 [S, vocab] (prefill), then [1, vocab] per decode step
    tokens: list   # the token fed to each decode step
    cache: dict    # past input name -> float32 [1, kv_heads, capacity, head_size]


class Generator:
    """One session's generation state: the shared cache buffers, created once
    and bound as both past input and present output."""

    def __init__(self, sess, cfg):
        self.sess, self.cfg = sess, cfg
        shape = (1, cfg.kv_heads, cfg.capacity, cfg.head_size)
        self.arrays = {past: np.zeros(shape, np.float32) for past, _ in cache_names(cfg)}
        self.values = {past: ort.OrtValue.ortvalue_from_numpy(a) for past, a in self.arrays.items()}
        self.total = 0

    def reset(self):
        for a in self.arrays.values():
            a[...] = 0.0
        self.total = 0

    def step(self, ids):
        """Runs ids (a list of token ids) after the cached ones; returns the logits [len(ids), vocab]."""
        s = len(ids)
        self.total += s
        assert self.total <= self.cfg.capacity, "generation longer than the cache"
        binding = self.sess.io_binding()
        binding.bind_cpu_input("input_ids", np.asarray([ids], np.int64))
        binding.bind_cpu_input("seqlens_k", np.array([self.total - 1], np.int32))
        binding.bind_cpu_input("total_sequence_length", np.array(self.total, np.int32))
        binding.bind_output("logits", "cpu")  # first: copy_outputs_to_cpu keeps binding order
        for past, present in cache_names(self.cfg):
            binding.bind_ortvalue_input(past, self.values[past])
            binding.bind_ortvalue_output(present, self.values[past])
        self.sess.run_with_iobinding(binding)
        return binding.copy_outputs_to_cpu()[0][0]


def generate(sess, cfg, prompt, steps, tokens=None):
    """One prefill of prompt, then `steps` decode steps fed the greedy next
    token, or tokens[i] at step i when given (so that two sessions take the
    same inputs)."""
    gen = Generator(sess, cfg)
    logits = [gen.step(list(prompt))]
    fed = []
    for i in range(steps):
        nxt = int(tokens[i]) if tokens is not None else int(np.argmax(logits[-1][-1]))
        fed.append(nxt)
        logits.append(gen.step([nxt]))
    return Generation(logits, fed, {k: a.copy() for k, a in gen.arrays.items()})
