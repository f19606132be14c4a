from torch import nn
from torch.nn import functional


class DropoutLayer(nn.Module):
    """Drops whole input values in training mode (inverted dropout), then calls `underlying_layer`."""

    def __init__(self, underlying_layer, dropout_rate, device):
        super().__init__()
        if not 0 <= dropout_rate <= 1:
            raise ValueError(f"dropout_rate must be between 0 and 1, got {dropout_rate}")
        self.underlying_layer = underlying_layer
        self.dropout_rate = dropout_rate
        self.device = device

    def get_weights_by_feature(self):
        return self.underlying_layer.get_weights_by_feature()

    def forward(self, x):
        x = functional.dropout(x, p=self.dropout_rate, training=self.training)
        return self.underlying_layer(x)
