"""morva: population-genetic modelling. The native engine is morva._engine_rs."""
