import pytest
import torch
from torch import nn

from conftest import build_stack
from tarvix.layers import DropoutLayer


class Recorder(nn.Module):
    def forward(self, x):
        self.seen = x
        return x


def test_training_drops_whole_values_and_rescales_the_rest():
    layer = DropoutLayer(underlying_layer=Recorder(), dropout_rate=0.5, device="cpu")
    layer.train()
    layer(torch.ones(50, 20))
    seen = layer.underlying_layer.seen
    assert set(seen.unique().tolist()) == {0.0, 2.0}


def test_eval_passes_input_through_unchanged(batch):
    stack = build_stack(groups=[[1, 2]], dropout_rate=0.5).eval()
    expected = stack.underlying_layer(batch)
    torch.testing.assert_close(stack(batch), expected, rtol=0, atol=0)
    torch.testing.assert_close(stack(batch), expected, rtol=0, atol=0)


def test_training_output_differs_from_eval(batch):
    stack = build_stack(dropout_rate=0.5)
    assert not torch.equal(stack.train()(batch), stack.eval()(batch))


def test_weights_by_feature_delegate():
    stack = build_stack(groups=[[1, 2]], dropout_rate=0.1)
    assert torch.equal(stack.get_weights_by_feature(), stack.underlying_layer.get_weights_by_feature())


@pytest.mark.parametrize("rate", [-0.1, 1.5])
def test_invalid_rate_is_rejected(rate):
    with pytest.raises(ValueError, match="dropout_rate"):
        DropoutLayer(underlying_layer=Recorder(), dropout_rate=rate, device="cpu")
