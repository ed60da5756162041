"""Stand-in for the appliance's feature-state module.

The switch values come from the JSON file named by ZELC_FAKE_FEATURE_STATE
(name -> value); a name that is absent has no get<NAME> function, as for a
switch the appliance does not know. ZELC_FAKE_FEATURE_STATE_FAIL makes
init() fail.
"""
import json
import os

_values = None


def init(reload):
    global _values
    if os.environ.get("ZELC_FAKE_FEATURE_STATE_FAIL"):
        raise RuntimeError("feature state service unavailable")
    path = os.environ.get("ZELC_FAKE_FEATURE_STATE", "")
    _values = {}
    if path:
        with open(path) as f:
            _values = json.load(f)


def __getattr__(attr):
    if _values is not None and attr.startswith("get") and attr[3:] in _values:
        value = _values[attr[3:]]
        return lambda: value
    raise AttributeError(attr)
