// The speech bridge and the launcher guard run here (placeholder).
