// Reconcile; built with the gateway.
