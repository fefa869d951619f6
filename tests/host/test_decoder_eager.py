"""The synthetic decoder end to end through the real ONNX Runtime, run eagerly:
every node on the provider, a prefill and greedy decode steps over shared
key/value buffers equal to the CPU provider's logits and cache rows."""

import numpy as np

from support import decoder, korvane

PROMPT = [3, 14, 15, 9, 26, 5]


def test_prefill_and_decode_match_cpu_over_shared_buffers():
    cfg = decoder.SMALL
    model = decoder.build_model(cfg, decoder.make_weights(cfg))
    want = decoder.generate(korvane.cpu_session(model), cfg, PROMPT, 4)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, decoder.node_names(model))
    got = decoder.generate(sess, cfg, PROMPT, 4, tokens=want.tokens)
    assert [g.shape for g in got.logits] == [(len(PROMPT), cfg.vocab)] + [(1, cfg.vocab)] * 4
    for step, (g, w) in enumerate(zip(got.logits, want.logits)):
        np.testing.assert_allclose(g, w, rtol=1e-4, atol=1e-4, err_msg=f"step {step}")
    # The provider wrote the new rows into the bound buffers in place; rows past
    # the last position stay zero in both.
    filled = len(PROMPT) + 4
    for name, w in want.cache.items():
        np.testing.assert_allclose(got.cache[name], w, rtol=1e-4, atol=1e-4, err_msg=name)
        assert not got.cache[name][:, :, filled:].any(), name
        assert got.cache[name][:, :, filled - 1].any(), name
