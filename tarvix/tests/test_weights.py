import numpy as np
import pytest
import torch

from conftest import FEATURES, build_stack, train_steps


@pytest.mark.parametrize("dropout_rate, expected", [(None, "feature_weights"), (0.2, "underlying_layer.feature_weights")])
def test_only_feature_weights_end_in_weights(dropout_rate, expected):
    names = [name for name, _ in build_stack(groups=[[1, 2]], dropout_rate=dropout_rate).named_parameters()]
    assert [name for name in names if name.endswith("weights")] == [expected]


@pytest.mark.parametrize(
    "groups, slots",
    [(None, FEATURES), ([], FEATURES), ([[1, 2]], 4), ([[0, 4], [1, 2, 3]], 2), ([[0], []], 6)],
)
def test_one_weight_per_group_and_per_ungrouped_column(groups, slots):
    stack = build_stack(groups=groups)
    assert stack.feature_weights.shape == (slots,)
    assert torch.equal(stack.feature_weights.detach(), torch.ones(slots))


@pytest.mark.parametrize("dropout_rate", [None, 0.2])
def test_grouped_columns_share_their_trained_weight(dropout_rate, batch):
    stack = build_stack(groups=[[0, 3], [1, 4]], dropout_rate=dropout_rate)
    train_steps(stack, batch, torch.randn(7, 2), steps=5, lr=0.05)
    weights = stack.get_weights_by_feature().detach().cpu().numpy()
    assert weights.shape == (FEATURES,)
    assert weights[0] == weights[3] and weights[1] == weights[4]
    assert len(set(weights.tolist())) == 3
    assert not np.allclose(weights, 1.0)


def test_inputs_are_scaled_by_their_column_weight(batch):
    stack = build_stack(groups=[[0, 3]])
    with torch.no_grad():
        stack.feature_weights.copy_(torch.tensor([2.0, 0.0, 1.0, -1.0]))
    scaled = batch * torch.tensor([2.0, 0.0, 1.0, 2.0, -1.0])
    torch.testing.assert_close(stack(batch), stack.xmv_layer(scaled))


def test_column_in_two_groups_belongs_to_the_last():
    stack = build_stack(groups=[[0, 1], [1, 2]])
    with torch.no_grad():
        stack.feature_weights.copy_(torch.arange(1.0, 5.0))
    assert stack.get_weights_by_feature().tolist() == [1.0, 2.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize("column", [-1, FEATURES, 100])
def test_out_of_range_group_column_is_rejected(column):
    with pytest.raises(ValueError, match=f"{column} is out of range for {FEATURES} features"):
        build_stack(groups=[[0, column]])


def test_numpy_integer_columns_are_accepted():
    stack = build_stack(groups=[np.array([0, 2])])
    assert stack.feature_weights.shape == (4,)
