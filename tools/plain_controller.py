#!/usr/bin/python3
"""A plain controller of one loop on the Python package, as a yardstick for
vantra-control: samples every 10 s, fits the last 5 minutes (with the
irradiance bias once the log holds 5 minutes), plans from the last sample
and plans at once when a period is overdue.

    PYTHONPATH=BUILD/python tools/plain_controller.py DIR HOST:PORT UNTIL
"""
import math, socket, struct, sys, time
import numpy as np
import vantra


def modbus(sock, function, body, tid=[0]):
    tid[0] = (tid[0] + 1) & 0xFFFF
    sock.sendall(struct.pack(">HHHB", tid[0], 0, len(body) + 2, 1) + bytes([function]) + body)
    head = sock.recv(9, socket.MSG_WAITALL)
    if len(head) < 9 or head[7] != function:
        raise OSError("modbus: bad answer")
    return sock.recv(head[8], socket.MSG_WAITALL) if function == 4 else sock.recv(3)


def float32_within(flow):
    """The float32 nearest the flow that still lies within the optimizers'
    bounds: 0.012 itself rounds to 0.0120000001, which the PLC refuses."""
    f = np.float32(flow)
    if f > vantra.UPPER_FLOW:
        f = np.nextafter(f, np.float32(0))
    elif f < vantra.LOWER_FLOW:
        f = np.nextafter(f, np.float32(1))
    return float(f)


def plan(p, forecast, log, flow):
    rows = np.array([r for r in log if r[0] >= log[-1][0] - 300.0])
    biases = "irradiance" if log[-1][0] - log[0][0] >= 300.0 else "none"
    t = log[-1][0]
    first = [t] + [np.interp(t, forecast[:, 0], forecast[:, c]) for c in (1, 2, 3)]
    ext = np.vstack([first, forecast[forecast[:, 0] > t]])[:1030]
    try:
        e = vantra.estimate(rows, p, biases=biases)
        return vantra.optimize(p, ext, method="exact", state=e.state, schedule=flow).schedule
    except (ValueError, RuntimeError):
        return None


def main(folder, address, until):
    host, port = address.rsplit(":", 1)
    p, forecast = vantra.read_day(folder)
    log, sock, flow, beat, planned = [], None, None, 0, -math.inf
    while True:
        try:
            if sock is None:
                sock = socket.create_connection((host, int(port)), timeout=0.5)
            words = modbus(sock, 4, struct.pack(">HH", 0, 12))
            clock, applied, outlet, irr, amb, inlet = struct.unpack(">6f", words)
            if clock >= until:
                return 0
            if not log or clock >= log[-1][0] + 10.0:
                log.append([clock, applied, outlet, irr, amb, inlet])
            if clock >= planned + 60.0:  # a period due, or overdue
                planned = math.floor(clock / 60.0) * 60.0
                setpoint = plan(p, forecast, log, flow)
                if setpoint is not None:
                    flow = setpoint
                    beat = (beat + 1) & 0xFFFF
                    modbus(sock, 16, struct.pack(">HHBfH", 0, 3, 6, float32_within(flow[0]), beat))
                    flow = np.r_[flow[1:], flow[-1]]
        except OSError:
            if sock is not None:
                sock.close()
            sock = None
        time.sleep(0.02)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
