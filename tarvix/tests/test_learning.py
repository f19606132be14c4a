import pytest
import torch

from conftest import build_stack, train_steps


@pytest.fixture
def regression():
    generator = torch.Generator().manual_seed(0)
    x = torch.randn(200, 5, generator=generator, dtype=torch.float64)
    y = torch.sin(x[:, 0]) + 0.5 * x[:, 1] * x[:, 2] + 0.3 * x[:, 3] ** 2
    return x, y.unsqueeze(1).float()


@pytest.mark.parametrize("lr", [0.01, 0.05, 0.1])
@pytest.mark.parametrize("dropout_rate", [None, 0.1])
def test_beats_predicting_the_mean(regression, lr, dropout_rate):
    x, y = regression
    stack = build_stack(groups=[[1, 2]], dropout_rate=dropout_rate, outputs=1, hidden=16)
    train_steps(stack, x, y, steps=300, lr=lr)
    with torch.no_grad():
        mse = torch.nn.functional.mse_loss(stack.eval()(x), y)
    assert torch.isfinite(mse)
    assert mse < 0.3 * y.var()
