"""The search conditions written plainly with numpy, as the answers the search is held to.

A level L with hysteresis h has a band L - h/2 .. L + h/2; the signal's state is unknown until its
first sample outside every band, and changes only when a sample lies beyond the band on the other
side. A crossing's time is where the line between two samples meets the level itself. Everything
here is in sample units (codes or values) and fractional sample indices; the caller scales.
"""
import numpy as np

LOW, MID, HIGH = 0, 1, 2


def _crossing(x, k, level, rising):
    """Where the signal last went through `level` before sample k."""
    before = np.nonzero(x[:k] <= level)[0] if rising else np.nonzero(x[:k] >= level)[0]
    if len(before) == 0:
        return float(k)
    m = before[-1]
    a, b = float(x[m]), float(x[m + 1])
    return m + (level - a) / (b - a)


def steps(x, level, hysteresis, high=None):
    """The state changes of x: (sample, crossing, from, to). With `high`, two levels (low = level)."""
    x = np.asarray(x, dtype=np.float64)
    three = high is not None
    lo_below, lo_above = level - hysteresis / 2, level + hysteresis / 2
    hi_level = high if three else level
    hi_below, hi_above = hi_level - hysteresis / 2, hi_level + hysteresis / 2
    out = []
    state = None
    for k, v in enumerate(x):
        if state is None:
            if v < lo_below:
                state = LOW
            elif not three and v > lo_above:
                state = HIGH
            elif three and v > hi_above:
                state = HIGH
            elif three and lo_above < v <= hi_below:
                state = MID
            continue
        if not three:
            if state == LOW and v > lo_above:
                out.append((k, _crossing(x, k, level, True), LOW, HIGH))
                state = HIGH
            elif state == HIGH and v < lo_below:
                out.append((k, _crossing(x, k, level, False), HIGH, LOW))
                state = LOW
            continue
        if state == LOW and v > lo_above:
            out.append((k, _crossing(x, k, level, True), LOW, MID))
            state = MID
            if v > hi_above:
                out.append((k, _crossing(x, k, hi_level, True), MID, HIGH))
                state = HIGH
        elif state == HIGH and v < hi_below:
            out.append((k, _crossing(x, k, hi_level, False), HIGH, MID))
            state = MID
            if v < lo_below:
                out.append((k, _crossing(x, k, level, False), MID, LOW))
                state = LOW
        elif state == MID and v > hi_above:
            out.append((k, _crossing(x, k, hi_level, True), MID, HIGH))
            state = HIGH
        elif state == MID and v < lo_below:
            out.append((k, _crossing(x, k, level, False), MID, LOW))
            state = LOW
    return out, _first_state(x, level, hysteresis, high)


def _first_state(x, level, hysteresis, high):
    three = high is not None
    for v in x:
        if v < level - hysteresis / 2:
            return LOW
        if not three and v > level + hysteresis / 2:
            return HIGH
        if three and v > high + hysteresis / 2:
            return HIGH
        if three and level + hysteresis / 2 < v <= high - hysteresis / 2:
            return MID
    return None


def _want(polarity, positive):
    return polarity == "either" or (polarity == "positive") == positive


def edges(x, level, hysteresis, polarity="either"):
    """(start, end, polarity) of each edge."""
    found, _ = steps(x, level, hysteresis)
    return [(t, t, "rising" if to == HIGH else "falling") for _, t, _, to in found
            if _want(polarity, to == HIGH)]


def pulses(x, level, hysteresis, dt, test, polarity="either"):
    """(start, end, polarity, width) of each pulse whose width passes `test(width)`."""
    found, _ = steps(x, level, hysteresis)
    out = []
    for (_, t1, _, to1), (_, t2, _, _) in zip(found, found[1:]):
        width = (t2 - t1) * dt
        positive = to1 == HIGH
        if test(width) and _want(polarity, positive):
            out.append((t1, t2, "positive" if positive else "negative", width))
    return out


def runts(x, low, high, hysteresis, polarity="either"):
    """(start, end, polarity, peak) of each pulse that crosses `low` but not `high`, or back."""
    found, _ = steps(x, low, hysteresis, high)
    out = []
    for (k1, t1, from1, to1), (k2, t2, from2, to2) in zip(found, found[1:]):
        if to1 == MID and from2 == MID and to2 == from1:
            positive = from1 == LOW
            if _want(polarity, positive):
                stretch = np.asarray(x[k1:k2], dtype=np.float64)
                out.append((t1, t2, "positive" if positive else "negative",
                            stretch.max() if positive else stretch.min()))
    return out


def windows(x, low, high, hysteresis, dt, at_least, leaving=True, polarity="either"):
    """(start, end, polarity, duration) of each stretch outside (leaving) or inside the band."""
    found, first = steps(x, low, hysteresis, high)
    if first is None:
        return []
    out = []

    def wanted(state):
        if not leaving:
            return state == MID
        return state != MID and _want(polarity, state == HIGH)

    since, state = 0.0, first
    for _, t, _, to in found:
        if wanted(state) and (t - since) * dt >= at_least:
            out.append((since, t, {HIGH: "above", LOW: "below", MID: "either"}[state], (t - since) * dt))
        since, state = t, to
    end = len(x) - 1
    if wanted(state) and end > since and (end - since) * dt >= at_least:
        out.append((since, end, {HIGH: "above", LOW: "below", MID: "either"}[state], (end - since) * dt))
    return out


def timeouts(x, level, hysteresis, dt, longer_than, polarity="either"):
    """(start, end, duration) of each stretch without an edge longer than `longer_than`."""
    found, _ = steps(x, level, hysteresis)
    times = [t for _, t, _, to in found if _want(polarity, to == HIGH)]
    bounds = [0.0] + times + [float(len(x) - 1)]
    return [(a, b, (b - a) * dt) for a, b in zip(bounds, bounds[1:]) if (b - a) * dt > longer_than]

