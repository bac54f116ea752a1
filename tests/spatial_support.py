"""Helpers shared by the spatial session tests."""
import numpy as np

import builders
import morva._engine_rs as eng

Session = eng.HeterogeneousSpatialEngineSession


def arguments(n_demes=3, n_ages=3, n_ztypes=3, n_gtypes=2, model="age_structured", **overrides):
    """Constructor keyword arguments of a small valid session; each deme's
    counts differ so that deme mix-ups show."""
    if model == "discrete_generation":
        n_ages = 2
        bp = builders.discrete_blueprint(n_ztypes=n_ztypes, n_gtypes=n_gtypes, n_demes=n_demes)
    else:
        bp = builders.blueprint(n_ages=n_ages, n_ztypes=n_ztypes, n_gtypes=n_gtypes, n_demes=n_demes)
    ind, sperm = builders.spatial_state(bp)
    ind *= (1.0 + np.arange(n_demes))[:, None, None, None]
    args = dict(
        blueprint=bp,
        ecology_columns=builders.ecology_columns(n_demes, n_ages),
        tensor_bank=[builders.genetics(n_ages, n_ztypes, n_gtypes)],
        deme_variant_ids=np.zeros(n_demes, np.int64),
        individual_count_all=ind,
        sperm_storage_all=sperm,
        tick=0,
        model=model,
    )
    args.update(overrides)
    return args


def make(**kw):
    return Session(**arguments(**kw))


def state(s):
    """(tick, ind, sperm, execution state) as comparable bytes."""
    tick, ind, sperm = s.state_snapshot()
    return tick, ind.tobytes(), sperm.tobytes(), s.execution_state()
