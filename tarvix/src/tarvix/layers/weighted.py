import operator

import torch
from torch import nn


class WeightedLayer(nn.Module):
    """Scales each input column by a learnable weight, then calls `xmv_layer`.

    With `groups` (lists of column indices), all columns of a group share one weight;
    every column in no group has a weight of its own.
    """

    def __init__(self, xmv_layer, groups, device):
        super().__init__()
        self.xmv_layer = xmv_layer
        self.groups = groups
        self.device = device
        index, slot_count = _weight_index(xmv_layer.input_operator_count, groups)
        self.feature_weights = nn.Parameter(torch.ones(slot_count, device=device))
        # Derived from the constructor arguments, so it stays out of the state dict.
        self.register_buffer("weight_index", torch.tensor(index, device=device), persistent=False)

    def get_weights_by_feature(self):
        return self.feature_weights[self.weight_index]

    def forward(self, x):
        x = x.to(device=self.feature_weights.device, dtype=self.feature_weights.dtype)
        return self.xmv_layer(x * self.get_weights_by_feature())


def _weight_index(feature_count, groups):
    """Map each column to its weight slot: one slot per group, then one per ungrouped column.

    A column listed in several groups belongs to the last of them.
    """
    index = [None] * feature_count
    for slot, group in enumerate(groups or []):
        for column in group:
            index[_checked_column(column, feature_count)] = slot
    slot_count = len(groups or [])
    for column, slot in enumerate(index):
        if slot is None:
            index[column] = slot_count
            slot_count += 1
    return index, slot_count


def _checked_column(column, feature_count):
    column = operator.index(column)
    if not 0 <= column < feature_count:
        raise ValueError(
            f"group column index {column} is out of range for {feature_count} features"
        )
    return column
