import pytest
import torch

from tarvix.layers import DropoutLayer, PytorchGeneralXMV, WeightedLayer

FEATURES = 5
OUTPUTS = 2

# The models here are small: one thread trains them fastest, and a busy machine does not slow
# them down, as it does a pool of one thread per core whose threads wait for one another.
torch.set_num_threads(1)


def build_stack(groups=None, dropout_rate=None, features=FEATURES, outputs=OUTPUTS, hidden=8):
    xmv = PytorchGeneralXMV(
        hilbert_space_dims=hidden,
        input_operator_count=features,
        output_operator_count=outputs,
        device="cpu",
    )
    stack = WeightedLayer(xmv_layer=xmv, groups=groups, device="cpu")
    if dropout_rate is not None:
        stack = DropoutLayer(underlying_layer=stack, dropout_rate=dropout_rate, device="cpu")
    return stack


def train_steps(stack, x, y, steps, lr):
    optimiser = torch.optim.Adam(stack.parameters(), lr=lr, amsgrad=True)
    for _ in range(steps):
        optimiser.zero_grad()
        loss = torch.nn.functional.mse_loss(stack(x), y)
        loss.backward()
        optimiser.step()
    return stack


@pytest.fixture(autouse=True)
def seeded():
    torch.manual_seed(0)


@pytest.fixture
def batch():
    return torch.randn(7, FEATURES)
