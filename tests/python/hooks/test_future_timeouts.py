"""Time-outs of Future.wait_for past what the clock can hold: the wait lasts
as long as the request does, and answers True once it has finished."""
import pytest

import zkruntime as zk

from test_inference import image

# The largest values a caller can give, and one just short of where the
# clock's nanoseconds run out.
LARGEST = [2**63 - 1, 9223372000000, 9223300000000]


@pytest.mark.parametrize("timeout", LARGEST)
def test_a_time_out_past_the_clock_waits_for_the_request(card, model_path, timeout):
    config = zk.ModelConfig()
    config.set_async_pipeline_enabled(True)
    acc = zk.Accelerator()
    model = zk.Model(model_path, config)
    model.launch(acc)
    # The card takes its time: the wait is on before the request finishes.
    card.set_latency(0.2)
    future = model.infer_async([image()])
    assert future.wait_for(timeout) is True
    card.set_latency(0)
    assert len(future.get()) == 1
    model.dispose()
    del acc
