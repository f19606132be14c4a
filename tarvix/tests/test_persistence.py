import pickle

import pytest
import torch

from conftest import build_stack, train_steps


@pytest.fixture(params=[None, 0.3], ids=["weighted", "dropout"])
def trained(request, batch):
    stack = build_stack(groups=[[0, 2]], dropout_rate=request.param)
    train_steps(stack, batch, torch.randn(7, 2), steps=5, lr=0.05)
    return stack, request.param


def test_state_dict_round_trip(trained, batch):
    stack, dropout_rate = trained
    torch.manual_seed(1)
    fresh = build_stack(groups=[[0, 2]], dropout_rate=dropout_rate)
    fresh.load_state_dict(stack.state_dict())
    torch.testing.assert_close(fresh.eval()(batch), stack.eval()(batch), rtol=0, atol=0)


def test_pickle_round_trip(trained, batch):
    stack, _ = trained
    copy = pickle.loads(pickle.dumps(stack))
    torch.testing.assert_close(copy.eval()(batch), stack.eval()(batch), rtol=0, atol=0)
    torch.testing.assert_close(copy.get_weights_by_feature(), stack.get_weights_by_feature())


def test_state_dict_holds_only_parameters():
    assert set(build_stack(groups=[[0, 2]]).state_dict()) == {
        "feature_weights",
        "xmv_layer.hidden.weight",
        "xmv_layer.hidden.bias",
        "xmv_layer.output.weight",
        "xmv_layer.output.bias",
    }
