from functools import partial

import pytest
import torch

from conftest import FEATURES, OUTPUTS, build_stack
from tarvix.layers import PytorchGeneralXMV

STACKS = {
    "xmv": partial(
        PytorchGeneralXMV,
        hilbert_space_dims=4,
        input_operator_count=FEATURES,
        output_operator_count=OUTPUTS,
        device="cpu",
    ),
    "weighted": partial(build_stack, groups=[[0, 3]]),
    "dropout": partial(build_stack, groups=[[0, 3]], dropout_rate=0.3),
}


@pytest.fixture(params=STACKS, ids=list(STACKS))
def stack(request):
    return STACKS[request.param]()


@pytest.mark.parametrize("rows", [0, 1, 7])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_output_shape(stack, rows, dtype):
    out = stack(torch.randn(rows, FEATURES, dtype=dtype))
    assert out.shape == (rows, OUTPUTS)
    assert out.dtype == torch.float32


def test_gradients_reach_input_and_every_parameter(stack):
    x = torch.randn(7, FEATURES, dtype=torch.float64, requires_grad=True)
    out = stack(x)
    out.backward(torch.ones_like(out))
    assert x.grad is not None and x.grad.abs().sum() > 0
    for name, parameter in stack.named_parameters():
        assert parameter.grad is not None, name


@pytest.mark.parametrize("device", ["cpu", torch.device("cpu")])
def test_parameters_live_on_device(device):
    xmv = PytorchGeneralXMV(hilbert_space_dims=3, input_operator_count=2, output_operator_count=1, device=device)
    assert xmv.device == device
    assert (xmv.hilbert_space_dims, xmv.input_operator_count, xmv.output_operator_count) == (3, 2, 1)
    assert all(p.device == torch.device("cpu") for p in xmv.parameters())
