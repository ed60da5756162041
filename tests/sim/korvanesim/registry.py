"""The simulator's extension points.

Every service of the simulated server is one entry here, made by a decorator
in a module of the `services` package (all of its modules are imported at
start):

    @soap_method("PowerOnVM_Task")                  # on the API endpoint "/sdk"
    def power_on(call): ...

    @soap_method("List", endpoint="lookup", auth=False)
    def lookup_list(call): ...

    @http_route("PUT", "/nuvk/")                    # any other HTTP request
    def upload(sim, handler, path, body): ...

    @control("devices")                             # POST /_sim/devices
    def set_devices(sim, args): ...

    managed_type("TarvikDistributedVirtualSwitch", "DistributedVirtualSwitch")
"""

# name -> (path or path prefix, namespace). A prefix ends in "/".
ENDPOINTS = {
    "sdk": ("/sdk", "urn:zyvo25"),
    "lookup": ("/lookupservice/sdk", "urn:lookup"),
    "vexo": ("/vexo", "urn:vexo"),
    "quall": ("/quallHealth", "urn:quall"),
    "sts": ("/sts/STSService/", "http://docs.oasis-open.org/ws-sx/ws-trust/200512"),
}

METHODS = {}   # (endpoint, method name) -> Method
ROUTES = []    # (HTTP method, path prefix, function)
CONTROLS = {}  # name -> function(sim, args) -> JSON value
TYPES = {}     # managed-object type -> base type or None
ON_START = []  # function(sim), run once the inventory is loaded


class Method:
    __slots__ = ("name", "endpoint", "fn", "auth", "typed_result")

    def __init__(self, name, endpoint, fn, auth, typed_result):
        self.name = name
        self.endpoint = endpoint
        self.fn = fn
        self.auth = auth
        self.typed_result = typed_result


def endpoint(name, path, namespace):
    ENDPOINTS[name] = (path, namespace)


def soap_method(name, endpoint="sdk", auth=True, typed_result=False):
    """Registers a SOAP method. `auth`: the call needs a logged-in session.
    The function gets a `Call` and returns the `returnval` value (None for
    none, a list for several); it raises `SoapFault` for a fault answer."""
    def deco(fn):
        METHODS[(endpoint, name)] = Method(name, endpoint, fn, auth, typed_result)
        return fn
    return deco


def http_route(method, prefix):
    def deco(fn):
        ROUTES.append((method, prefix, fn))
        return fn
    return deco


STREAM_ROUTES = []


def stream_route(method, prefix):
    """A route whose handler reads the request body itself
    (handler.body_chunks()): for uploads too large to hold."""
    def deco(fn):
        STREAM_ROUTES.append((method, prefix, fn))
        return fn
    return deco


def control(name):
    def deco(fn):
        CONTROLS[name] = fn
        return fn
    return deco


def on_start(fn):
    ON_START.append(fn)
    return fn


def managed_type(name, base="ManagedEntity"):
    TYPES[name] = base


def is_a(type_, wanted):
    """Whether a managed-object type is `wanted` or derives from it."""
    t = type_
    seen = 0
    while t is not None and seen < 32:
        if t == wanted:
            return True
        t = TYPES.get(t)
        seen += 1
    return False


for _n, _b in [
        ("ManagedObject", None), ("ExtensibleManagedObject", "ManagedObject"),
        ("ManagedEntity", "ExtensibleManagedObject"),
        ("Folder", "ManagedEntity"), ("StoragePod", "Folder"), ("Datacenter", "ManagedEntity"),
        ("ComputeResource", "ManagedEntity"), ("ClusterComputeResource", "ComputeResource"),
        ("HostSystem", "ManagedEntity"), ("ResourcePool", "ManagedEntity"), ("VirtualApp", "ResourcePool"),
        ("Datastore", "ManagedEntity"), ("Network", "ManagedEntity"), ("OpaqueNetwork", "Network"),
        ("DistributedVirtualPortgroup", "Network"), ("DistributedVirtualSwitch", "ManagedEntity"),
        ("TarvikDistributedVirtualSwitch", "DistributedVirtualSwitch"), ("VirtualMachine", "ManagedEntity"),
        ("Task", "ExtensibleManagedObject"), ("View", "ManagedObject"), ("ManagedObjectView", "View"),
        ("ContainerView", "ManagedObjectView"), ("ListView", "ManagedObjectView"),
        ("PropertyCollector", "ManagedObject"), ("PropertyFilter", "ManagedObject"),
        ("HttpNuvkLease", "ManagedObject")]:
    TYPES[_n] = _b
