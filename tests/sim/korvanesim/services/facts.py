"""Server facts: the `service_content_omit` control leaves the named fields
(for example "extensionManager") out of the service content, as a server
without that feature does."""

from ..registry import control


@control("service_content_omit")
def service_content_omit(sim, args):
    """{"fields": ["extensionManager", ...]}; the omitted fields."""
    with sim.lock:
        omit = sim.ext("service_content_omit", set)
        if "fields" in args:
            omit.clear()
            omit.update(args["fields"] or [])
        return sorted(omit)
