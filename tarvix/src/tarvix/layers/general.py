import torch
from torch import nn


class PytorchGeneralXMV(nn.Module):
    """Features -> linear -> tanh -> linear -> outputs, with `hilbert_space_dims` hidden units."""

    def __init__(self, hilbert_space_dims, input_operator_count, output_operator_count, device):
        super().__init__()
        self.hilbert_space_dims = hilbert_space_dims
        self.input_operator_count = input_operator_count
        self.output_operator_count = output_operator_count
        self.device = device
        self.hidden = nn.Linear(input_operator_count, hilbert_space_dims, device=device)
        self.output = nn.Linear(hilbert_space_dims, output_operator_count, device=device)
        self._initialise()

    def _initialise(self):
        # Xavier with the tanh gain keeps hidden activations out of saturation at the start;
        # zero biases make the untrained output centred on zero.
        nn.init.xavier_uniform_(self.hidden.weight, gain=nn.init.calculate_gain("tanh"))
        nn.init.xavier_uniform_(self.output.weight)
        nn.init.zeros_(self.hidden.bias)
        nn.init.zeros_(self.output.bias)

    def forward(self, x):
        x = x.to(device=self.hidden.weight.device, dtype=self.hidden.weight.dtype)
        return self.output(torch.tanh(self.hidden(x)))
