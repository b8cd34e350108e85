// Placeholder until the animated background lands.
