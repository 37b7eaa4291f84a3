"""derivative and outputs against the field model's routines, bit for bit."""

import subprocess

import numpy as np
import pytest

import vantra

CHEBYSHEV = np.array([[39600, 900, 27, 152], [-1e60, -40, 1.5, 3], [0, 12, -0.5, -1],
                      [0, -3, 0.25, 0.5], [50400, 1, 0, 0.125]], dtype=float)


def cases():
    rng = np.random.default_rng(7)
    out = []
    for t, u, biases in [(39600.0, 0.006, None), (41234.5, 0.002, (35.0, -1.5, 2.25)),
                         (30000.0, 0.012, None), (60000.0, 0.0, (0.0, 0.0, 0.0)),
                         (43200.0, 0.0041, (-880.89, 3.0, -10.0))]:
        x = np.concatenate([rng.uniform(20, 320, 32), [rng.uniform(0, 1e9)]])
        if biases is not None:
            x = np.concatenate([x, biases])
        out.append((t, u, x))
    return out


def probe(exe, p, ext, cases):
    lines = [" ".join(f"{v:.17g}" for v in p), str(len(ext))]
    lines += [" ".join(f"{v:.17g}" for v in row) for row in ext]
    lines += [f"{t:.17g} {u:.17g} {len(x)} " + " ".join(f"{v:.17g}" for v in x)
              for t, u, x in cases]
    done = subprocess.run([exe], input="\n".join(lines) + "\n", capture_output=True, text=True,
                          check=True)
    return [np.array(line.split(), dtype=float) for line in done.stdout.splitlines()]


@pytest.mark.parametrize("table", ["samples", "chebyshev"])
def test_derivative_and_outputs_are_the_models(day, model_probe, table):
    ext = day.ext if table == "samples" else CHEBYSHEV
    expected = probe(model_probe, day.p, ext, cases())
    for (t, u, x), want in zip(cases(), expected):
        dx = vantra.derivative(t, x, u, day.p, ext)
        y = vantra.outputs(t, x.tolist(), day.p, ext.tolist())
        assert dx.shape == x.shape
        assert np.array_equal(dx, want[:len(x)]), (t, u, len(x))
        assert np.array_equal(y, want[len(x):]), (t, u, len(x))


def test_biases_shift_the_inputs_as_the_table_would(day):
    # At a sample time the table gives that row exactly, so a bias must give
    # what the same bias added to the table's columns gives.
    t = day.ext[10, 0]
    bias = np.array([-120.5, 2.0, -3.25])
    x = np.concatenate([np.linspace(150, 260, 32), [0.0]])
    shifted = day.ext.copy()
    shifted[:, 1:] += bias
    dx = vantra.derivative(t, np.concatenate([x, bias]), 0.005, day.p, day.ext)
    assert np.array_equal(dx[:33], vantra.derivative(t, x, 0.005, day.p, shifted))
    assert np.array_equal(dx[33:], np.zeros(3))
    y = vantra.outputs(t, np.concatenate([x, bias]), day.p, day.ext)
    assert np.array_equal(y, np.concatenate([[x[31]], day.ext[10, 1:] + bias]))
