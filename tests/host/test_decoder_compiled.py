"""The synthetic decoder through the compiled language-model road: two
generations (a prefill and four decode steps each) over shared key/value
buffers, with compiling on and off in one process; every step equals ONNX
Runtime's CPU provider and the provider's eager run, and the trace shows the
prefill and decode functions traced once and replayed."""

import json

from support import korvane

RUN = """
import json, os
import numpy as np
from support import decoder, korvane

cfg = decoder.SMALL
model = decoder.build_model(cfg, decoder.make_weights(cfg))
prompt = [3, 14, 15, 9, 26, 5]
cpu = korvane.cpu_session(model)
want = [decoder.generate(cpu, cfg, prompt, 4), decoder.generate(cpu, cfg, prompt[::-1], 4)]
report = {}
for switch in ["0", "1"]:
    os.environ["KORVANE_EP_NO_COMPILE"] = switch
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, decoder.node_names(model))
    runs = [decoder.generate(sess, cfg, p, 4, tokens=w.tokens)
            for p, w in zip([prompt, prompt[::-1]], want)]
    report[switch] = [[g.tolist() for g in r.logits] for r in runs]
    report[switch + " cache"] = [max(float(np.abs(r.cache[k] - w.cache[k]).max()) for k in w.cache)
                                 for r, w in zip(runs, want)]
    del sess
report["cpu"] = [[g.tolist() for g in w.logits] for w in want]
print(json.dumps(report))
"""


def test_decoder_takes_the_compiled_prefill_and_decode_paths(tmp_path):
    import numpy as np

    path = tmp_path / "trace.json"
    proc = korvane.run_python(RUN, {"KORVANE_EP_TRACE": str(path)})
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    for gen in range(2):
        for step, want in enumerate(report["cpu"][gen]):
            compiled, eager = (np.array(report[s][gen][step]) for s in ("0", "1"))
            np.testing.assert_allclose(compiled, want, rtol=1e-4, atol=1e-4)
            np.testing.assert_allclose(compiled, eager, rtol=1e-4, atol=1e-4)
    assert max(report["0 cache"] + report["1 cache"]) < 1e-4

    events = sorted((e for e in json.loads(path.read_text()) if e.get("cat") == "ep.path"),
                    key=lambda e: e["ts"])
    paths = [(e["args"]["path"], e["args"]["cache"]) for e in events]
    generation = [("prefill", "HIT")] + [("decode", "HIT")] * 4
    first = [("prefill", "MISS"), ("decode", "MISS")] + [("decode", "HIT")] * 3
    assert paths == first + generation + [("eager", "n/a")] * 10
