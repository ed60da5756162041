"""Stand-ins of the appliance's service-platform modules."""
