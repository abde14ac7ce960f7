"""A race on a 4S pack as a limiter measures it: what its logs record and its live telemetry
and adverts show while it races.

A race is sampled at the logger's write rate.  The current follows the throttle through the
laps around a mean pace, the voltage sags under the current and falls as the pack empties, the
motor turns with the laps and warms up.  The seed makes each race its own: lap length, pace,
pack and motor differ from one race to the next, as they do from one session to the next.
"""

import math
import random

# About the mean voltage of a 4S pack under load, for the pace a race's energy allows.
PACK_VOLTS = 15.8
# The pack's internal resistance, ohms: the voltage sags by this much per ampere.
SAG_OHMS = 0.02
# The averages the device reports are over the last 10 s.
AVERAGE_S = 10.0
DEFAULT_MEAN_CURRENT = 30.0


def mean_current(energy_j, seconds):
    """The mean current of a race that spends most of an energy limit in its race time; a set
    without a limit races at the default pace."""
    if energy_j <= 0 or seconds <= 0:
        return DEFAULT_MEAN_CURRENT
    return min(36.0, max(8.0, 0.95 * energy_j / seconds / PACK_VOLTS))


class Sample:
    """The race at one moment: electrical values (V, A, W), what was used so far (J, mAh),
    the 10 s averages, the motor."""
    __slots__ = ("voltage", "current", "power", "current_avg", "power_avg", "energy_j",
                 "capacity_mah", "rpm", "temperature")


class Race:
    def __init__(self, seed, samples, rate_hz, mean=DEFAULT_MEAN_CURRENT):
        rng = random.Random(str(seed))
        self.rate_hz = max(1, int(rate_hz))
        self.samples = max(1, int(samples))
        lap = rng.uniform(11.0, 14.0) * self.rate_hz
        phase = rng.uniform(0.0, 2 * math.pi)
        swing = rng.uniform(0.30, 0.42)
        ripple = rng.uniform(0.06, 0.12)
        pace = mean * rng.uniform(0.92, 1.0)
        full = rng.uniform(16.5, 16.7)
        drop = rng.uniform(1.2, 1.6)
        start_temperature = rng.uniform(26.0, 34.0)
        heating = rng.uniform(18.0, 28.0)
        rpm_base = rng.uniform(26000.0, 30000.0)
        self.rpm_base = rpm_base
        self.voltage, self.current, self.rpm, self.temperature = [], [], [], []
        # Running sums make the totals and the 10 s averages of any moment one subtraction.
        self._current_sum, self._power_sum = [0.0], [0.0]
        for i in range(self.samples):
            progress = i / max(1, self.samples - 1)
            angle = 2 * math.pi * i / lap + phase
            current = pace * (1.0 + swing * math.sin(angle) + ripple * math.sin(7 * angle))
            voltage = full - drop * progress - SAG_OHMS * current
            self.current.append(current)
            self.voltage.append(voltage)
            self.rpm.append(int(rpm_base + 8000 * math.sin(angle + 0.3)))
            self.temperature.append(start_temperature + heating * progress + 2 * math.sin(angle))
            self._current_sum.append(self._current_sum[-1] + current)
            self._power_sum.append(self._power_sum[-1] + voltage * current)

    def length_ms(self):
        return self.samples * 1000 // self.rate_hz

    def time_ms(self, i):
        """The time of sample i as the log records it."""
        return i * 1000 // self.rate_hz

    def record(self, i):
        """The values of log record i: voltage, current, rpm, temperature, flags."""
        return (self.voltage[i], self.current[i], self.rpm[i], int(self.temperature[i]), i & 0xFF)

    def at(self, ms):
        """The race `ms` milliseconds after its start (held at its end)."""
        i = min(self.samples - 1, max(0, int(ms) * self.rate_hz // 1000))
        window = max(1, int(AVERAGE_S * self.rate_hz))
        first = max(0, i + 1 - window)
        count = i + 1 - first
        dt = 1.0 / self.rate_hz
        s = Sample()
        s.voltage, s.current = self.voltage[i], self.current[i]
        s.power = s.voltage * s.current
        s.current_avg = (self._current_sum[i + 1] - self._current_sum[first]) / count
        s.power_avg = (self._power_sum[i + 1] - self._power_sum[first]) / count
        s.energy_j = self._power_sum[i + 1] * dt
        s.capacity_mah = self._current_sum[i + 1] * dt / 3.6
        s.rpm, s.temperature = self.rpm[i], self.temperature[i]
        return s
