"""Fixture builders for the engine's Python-side model objects.

The engine reads its blueprint, parameter and hook program objects by
attribute, so plain attribute records holding NumPy arrays stand in for the
package's own classes. Every builder fills a small, valid model (three age classes, one
locus with two alleles: genotypes AA, Aa, aa) and takes keyword overrides for
any attribute. Shared by the tests, the demo and the benchmarks.
"""

import numpy as np

from morva.contracts import Params

F64 = np.float64
I64 = np.int64


class Blueprint:
    """Plain attribute record of a blueprint."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


def _apply(obj, overrides):
    for name, value in overrides.items():
        setattr(obj, name, value)
    return obj


def ring_graph(n_demes, weight=1.0):
    """CSR graph in which deme d sends to deme d+1 (mod n): (indptr, dest, weights)."""
    if n_demes <= 1:
        return np.zeros(0, I64), np.zeros(0, I64), np.zeros(0, F64)
    indptr = np.arange(n_demes + 1, dtype=I64)
    dest = (np.arange(n_demes, dtype=I64) + 1) % n_demes
    return indptr, dest, np.full(n_demes, weight, F64)


def blueprint(n_ages=3, n_ztypes=3, n_gtypes=2, new_adult_age=1, n_demes=1, **overrides):
    """A valid blueprint; counts start at 10 per sex, age and genotype, no stored sperm.
    With more than one deme, deme d sends migrants to deme d+1 (mod n)."""
    indptr, dest, weights = ring_graph(n_demes)
    mendelian = (n_ztypes, n_gtypes) == (3, 2)
    bp = Blueprint(
        adult_ages=np.arange(new_adult_age, n_ages, dtype=I64),
        n_sexes=2,
        n_ages=n_ages,
        n_ztypes=n_ztypes,
        n_gtypes=n_gtypes,
        n_glabs=n_gtypes,
        new_adult_age=new_adult_age,
        stochastic=False,
        continuous_sampling=False,
        fixed_egg_count=False,
        has_sex_chromosomes=False,
        discrete_generation=False,
        extreme_speed_mode=0,
        ztype_names=["AA", "Aa", "aa"] if mendelian else [f"z{i}" for i in range(n_ztypes)],
        gtype_names=["A", "a"] if mendelian else [f"g{i}" for i in range(n_gtypes)],
        female_only_by_sex_chrom=np.zeros(n_ztypes, bool),
        male_only_by_sex_chrom=np.zeros(n_ztypes, bool),
        initial_individual_count=np.full(2 * n_ages * n_ztypes, 10.0),
        initial_sperm_storage=np.zeros(n_ages * n_ztypes * n_ztypes),
        n_demes=n_demes,
        migration_indptr=indptr,
        migration_dest_idx=dest,
        migration_weights=weights,
    )
    return _apply(bp, overrides)


def discrete_blueprint(**overrides):
    """A discrete-generation blueprint: two age classes, adults from age 1."""
    overrides.setdefault("discrete_generation", True)
    return blueprint(n_ages=2, new_adult_age=1, **overrides)


def meiosis_and_fusion(n_ztypes=3, n_gtypes=2):
    """Meiosis (2, Z, G) and fusion (G, G, Z) tables.

    For Z=3, G=2 they are Mendelian (AA, Aa, aa from gametes A, a); otherwise
    every genotype makes each gamete equally often and gametes g1, g2 fuse
    into genotype (g1 + g2) mod Z.
    """
    z, g = n_ztypes, n_gtypes
    fusion = np.zeros((g, g, z))
    if (z, g) == (3, 2):
        meiosis = np.array([[1.0, 0.0], [0.5, 0.5], [0.0, 1.0]])
        for g1 in range(2):
            for g2 in range(2):
                fusion[g1, g2, g1 + g2] = 1.0
    else:
        meiosis = np.full((z, g), 1.0 / g) if g else np.zeros((z, 0))
        for g1 in range(g):
            for g2 in range(g):
                if z:
                    fusion[g1, g2, (g1 + g2) % z] = 1.0
    return np.stack([meiosis, meiosis]), fusion


def genetics(n_ages=3, n_ztypes=3, n_gtypes=2, **overrides):
    """The eight genetics tensors as a dict of flat float64 arrays (also a tensor-bank item)."""
    a, z, g = n_ages, n_ztypes, n_gtypes
    meiosis, fusion = meiosis_and_fusion(z, g)
    offspring = np.einsum("fa,mb,abz->fmz", meiosis[0], meiosis[1], fusion)
    tensors = dict(
        viability_fitness=np.ones(2 * a * z),
        fecundity_fitness=np.ones(2 * z),
        sexual_selection_fitness=np.ones(z * z),
        zygote_viability_fitness=np.ones(2 * z),
        offspring_tensor=np.ascontiguousarray(offspring, F64).reshape(-1),
        meiosis_map=np.ascontiguousarray(meiosis, F64).reshape(-1),
        female_ztype_compatibility=np.ones(z),
        male_ztype_compatibility=np.ones(z),
    )
    tensors.update(overrides)
    return tensors


def ecology(n_ages=3, new_adult_age=1, **overrides):
    """One deme's ecology: the seven scalars and seven tensors, by name."""
    a = n_ages
    adult = (np.arange(a) >= new_adult_age).astype(F64)
    values = dict(
        carrying_capacity=1000.0,
        eggs_per_female=50.0,
        sex_ratio=0.5,
        sperm_displacement_rate=0.05,
        low_density_growth_rate=6.0,
        growth_mode=1,
        external_expected_eggs=-1.0,
        survival_rates=np.full(2 * a, 0.8),
        mating_rates=np.tile(adult, 2),
        reproduction_rates=adult.copy(),
        fertility=adult.copy(),
        competition_weights=np.ones(a),
        equilibrium_distribution=np.zeros(0),
        migration_rate=np.zeros(0),
    )
    values.update(overrides)
    return values


def params(n_ages=3, n_ztypes=3, n_gtypes=2, new_adult_age=1, **overrides):
    """A ``morva.contracts.Params`` with ecology, genetics and custom slots for a blueprint
    built with the same dimensions. Any attribute can be overridden by keyword."""
    fields = ecology(n_ages, new_adult_age)
    fields.update(genetics(n_ages, n_ztypes, n_gtypes))
    fields["custom_slots"] = {}
    fields.update(overrides)
    return Params(**fields)


def discrete_params(**overrides):
    """Parameters matching ``discrete_blueprint``."""
    return params(n_ages=2, new_adult_age=1, **overrides)


_SCALAR_COLUMNS = (
    "carrying_capacity", "eggs_per_female", "sex_ratio", "sperm_displacement_rate",
    "low_density_growth_rate", "external_expected_eggs",
)
_TENSOR_COLUMNS = (
    "survival_rates", "mating_rates", "reproduction_rates", "fertility",
    "competition_weights", "equilibrium_distribution", "migration_rate",
)


def ecology_columns(n_demes=3, n_ages=3, new_adult_age=1, **overrides):
    """The ``ecology_columns`` dict of a spatial session: every deme gets the
    ``ecology`` defaults, scalars one entry per deme, tensors deme-major."""
    one = ecology(n_ages, new_adult_age)
    cols = {name: np.full(n_demes, float(one[name])) for name in _SCALAR_COLUMNS}
    cols["growth_mode"] = np.full(n_demes, one["growth_mode"], I64)
    for name in _TENSOR_COLUMNS:
        cols[name] = np.tile(one[name], n_demes)
    cols.update(overrides)
    return cols


def spatial_state(bp, n_demes=None, count=10.0):
    """Stacked counts (D, 2, A, Z) and sperm storage (D, A, Z, Z) for a blueprint."""
    d = bp.n_demes if n_demes is None else n_demes
    a, z = bp.n_ages, bp.n_ztypes
    return np.full((d, 2, a, z), count), np.zeros((d, a, z, z))


# ---- hook programs ---------------------------------------------------------------

OPCODES = dict(
    scale=0, assign=1, add=2, subtract=3, remove_fraction=4, cap=5, stop_if_empty=6,
    stop_if_below=7, stop_if_above=8, stop_if_extinct=9, set_param=10, convert=11,
    clear_sperm=12,
)
RPN_OPS = {"+": 2, "-": 3, "*": 4, "/": 5}


class HookProgram:
    """Plain attribute record of a compiled hook program."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


def op(kind, p=0.0, ages=(), zidx=(), female=True, male=True, cond=(), param=0, every=1,
       start=0, rpn=(), source_z=0, target_z=0, pairs=(), clear=()):
    """One operation. `kind` is an opcode name or number; `cond` a list of
    (code, p) postfix tokens; `rpn` a list of value-expression tokens: a float
    (literal), ("s", id) (pending scalar), an operator "+", "-", "*", "/", or
    ("k", kind, payload) for a raw token; `pairs` ((sex, age, z), (sex, age, z))
    coordinate pairs of a convert; `clear` (kind, age, z) triples."""
    return dict(kind=OPCODES.get(kind, kind), p=p, ages=list(ages), zidx=list(zidx),
                female=female, male=male, cond=list(cond), param=param, every=every,
                start=start, rpn=list(rpn), source_z=source_z, target_z=target_z,
                pairs=list(pairs), clear=list(clear))


def hook(event=0, ops=(), selector=(0, ()), slot=-1):
    """One hook of `event`: its operations, a deme selector (kind, entries)
    and a callback slot (-1: an ordinary hook)."""
    return dict(event=event, ops=list(ops), selector=selector, slot=slot)


def hook_program(hooks=(), n_events=4, has_set_param=False, **overrides):
    """The compiled columns of `hooks` (grouped by event, program order kept
    within an event), as the package's compiler lays them out."""
    hooks = sorted(hooks, key=lambda h: h["event"])
    cols = {name: [] for name in (
        "op_types_data", "zidx_data", "age_data", "sex_masks_data", "params_data",
        "condition_types_data", "condition_params_data", "deme_selector_types",
        "deme_selector_data", "sp_param_ids", "sp_every", "sp_start", "rpn_kinds",
        "rpn_payload", "sp_literals", "convert_source_z", "convert_target_z",
        "convert_source_coords", "convert_target_coords", "clear_coords",
        "python_callback_slots")}
    offsets = {name: [0] for name in (
        "op_offsets", "zidx_offsets_data", "age_offsets_data", "condition_offsets_data",
        "deme_selector_offsets", "rpn_offsets", "convert_offsets", "clear_offsets")}
    hook_offsets = [0] * (n_events + 1)
    for h in hooks:
        for e in range(h["event"] + 1, n_events + 1):
            hook_offsets[e] += 1
        kind, entries = h["selector"]
        cols["deme_selector_types"].append(kind)
        cols["deme_selector_data"].extend(entries)
        offsets["deme_selector_offsets"].append(len(cols["deme_selector_data"]))
        cols["python_callback_slots"].append(h["slot"])
        for o in h["ops"]:
            cols["op_types_data"].append(o["kind"])
            cols["params_data"].append(o["p"])
            cols["zidx_data"].extend(o["zidx"])
            offsets["zidx_offsets_data"].append(len(cols["zidx_data"]))
            cols["age_data"].extend(o["ages"])
            offsets["age_offsets_data"].append(len(cols["age_data"]))
            cols["sex_masks_data"].extend([o["female"], o["male"]])
            for code, p in o["cond"]:
                cols["condition_types_data"].append(code)
                cols["condition_params_data"].append(p)
            offsets["condition_offsets_data"].append(len(cols["condition_types_data"]))
            cols["sp_param_ids"].append(o["param"])
            cols["sp_every"].append(o["every"])
            cols["sp_start"].append(o["start"])
            for t in o["rpn"]:
                if isinstance(t, tuple) and t[0] == "k":
                    kind_, payload = t[1], t[2]
                elif isinstance(t, tuple):
                    kind_, payload = 1, t[1]
                elif isinstance(t, str):
                    kind_, payload = RPN_OPS[t], 0
                else:
                    kind_, payload = 0, len(cols["sp_literals"])
                    cols["sp_literals"].append(float(t))
                cols["rpn_kinds"].append(kind_)
                cols["rpn_payload"].append(payload)
            offsets["rpn_offsets"].append(len(cols["rpn_kinds"]))
            cols["convert_source_z"].append(o["source_z"])
            cols["convert_target_z"].append(o["target_z"])
            for src, dst in o["pairs"]:
                cols["convert_source_coords"].extend(src)
                cols["convert_target_coords"].extend(dst)
            offsets["convert_offsets"].append(len(cols["convert_source_coords"]) // 3)
            for triple in o["clear"]:
                cols["clear_coords"].extend(triple)
            offsets["clear_offsets"].append(len(cols["clear_coords"]) // 3)
        offsets["op_offsets"].append(len(cols["op_types_data"]))
    fields = {}
    for name, values in list(cols.items()) + list(offsets.items()):
        if name == "sex_masks_data":
            fields[name] = np.array(values, bool)
        elif name in ("params_data", "sp_literals"):
            fields[name] = np.array(values, F64)
        else:
            fields[name] = np.array(values, I64)
    fields["hook_offsets"] = np.array(hook_offsets, I64)
    fields.update(n_hooks=len(hooks), n_events=n_events, has_set_param=has_set_param)
    fields.update(overrides)
    return HookProgram(**fields)
