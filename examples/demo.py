"""A first look at morva's native engine.

One population receives a gene drive through a hook program, and a Python
callback logs how the drive spreads; then a line of populations shows the
drive travelling from the one where it was released. Run it with `make demo`,
or as `PYTHONPATH=build/dev/pkg python examples/demo.py` after a build.
docs/reference.md describes every input used here.
"""
from types import SimpleNamespace

import numpy as np

import morva._engine_rs as eng
from morva.contracts import Params

# ---- genetics: one locus, wild type A and drive allele a -------------------------

GENOTYPES = ["AA", "Aa", "aa"]  # the zygote types (Z = 3)
AA, Aa, aa = range(3)
N_AGES = 3  # age 0 are juveniles; ages 1 and 2 are adults
Z, G = 3, 2  # genotypes, and gamete types A and a

# meiosis[sex, genotype, gamete]: Aa parents of either sex pass on the drive
# allele 9 times in 10 instead of half the time. That bias is the drive.
one_sex = [[1.0, 0.0], [0.1, 0.9], [0.0, 1.0]]
meiosis = np.array([one_sex, one_sex])
# fusion[egg gamete, sperm gamete, genotype]
fusion = np.zeros((G, G, Z))
fusion[0, 0, AA] = fusion[0, 1, Aa] = fusion[1, 0, Aa] = fusion[1, 1, aa] = 1.0
# offspring[mother, father, child] follows from the two.
offspring = eng.compute_offspring_tensor(meiosis, fusion)
print("Offspring of Aa x Aa:",
      dict(zip(GENOTYPES, offspring.reshape(Z, Z, Z)[Aa, Aa].round(3).tolist())))

# Every genotype equally fit and compatible; flat arrays throughout.
genetics = dict(
    viability_fitness=np.ones(2 * N_AGES * Z),
    fecundity_fitness=np.ones(2 * Z),
    sexual_selection_fitness=np.ones(Z * Z),
    zygote_viability_fitness=np.ones(2 * Z),
    offspring_tensor=offspring,
    meiosis_map=meiosis.ravel(),
    female_ztype_compatibility=np.ones(Z),
    male_ztype_compatibility=np.ones(Z),
)

# ---- ecology ------------------------------------------------------------------------

adult = np.array([0.0, 1.0, 1.0])  # per age
ecology = dict(
    carrying_capacity=1000.0,
    eggs_per_female=50.0,
    sex_ratio=0.5,
    sperm_displacement_rate=0.05,
    low_density_growth_rate=6.0,
    growth_mode=1,  # juveniles are thinned once they crowd past the capacity
    external_expected_eggs=-1.0,  # negative: density regulation counts the eggs itself
    survival_rates=np.full(2 * N_AGES, 0.8),  # [sex][age], females first
    mating_rates=np.tile(adult, 2),  # [sex][age]
    reproduction_rates=adult,
    fertility=adult,
    competition_weights=np.ones(N_AGES),
    equilibrium_distribution=np.zeros(0),  # empty: the equilibrium follows from the capacity
    migration_rate=np.zeros(0),  # a single population has no migration
)


def blueprint(n_demes=1, indptr=(0, 0), dest=(), weights=(), stochastic=False):
    """The model's shape. The engine reads it by attribute, so any object
    with these attributes serves. Counts are laid out [sex][age][genotype]
    and stored sperm [age][female genotype][male genotype]."""
    start = np.zeros((2, N_AGES, Z))
    start[:, :, AA] = 200.0  # wild type only
    return SimpleNamespace(
        n_sexes=2, n_ages=N_AGES, n_ztypes=Z, n_gtypes=G, n_glabs=G,
        new_adult_age=1, adult_ages=np.array([1, 2]),
        ztype_names=GENOTYPES, gtype_names=["A", "a"],
        stochastic=stochastic, continuous_sampling=False, fixed_egg_count=False,
        has_sex_chromosomes=False, discrete_generation=False, extreme_speed_mode=0,
        female_only_by_sex_chrom=np.zeros(Z, bool), male_only_by_sex_chrom=np.zeros(Z, bool),
        initial_individual_count=start.ravel(),
        initial_sperm_storage=np.zeros(N_AGES * Z * Z),
        # The migration graph in compressed sparse rows: deme d sends to
        # dest[indptr[d]:indptr[d + 1]], with the weights beside them.
        n_demes=n_demes,
        migration_indptr=np.array(indptr, np.int64),
        migration_dest_idx=np.array(dest, np.int64),
        migration_weights=np.array(weights, np.float64),
    )


def drive_frequency(counts):
    """The share of drive alleles among all alleles, from flat counts."""
    by_genotype = counts.reshape(-1, Z).sum(axis=0)
    return (by_genotype[Aa] + 2 * by_genotype[aa]) / (2 * by_genotype.sum())


# ---- the release, as a hook program --------------------------------------------------


def release_program(tick, males, demes):
    """A hook program of one hook at the start of `tick` that adds `males`
    drive homozygous (aa) males of age 1 to each deme listed in `demes`.
    A program is a set of columns; a hook's rows are slices of them given
    by the offset columns, as in a compressed sparse row matrix."""
    def ints(*values):
        return np.array(values, np.int64)

    return SimpleNamespace(
        n_events=4,  # first, early, late, finish
        n_hooks=1,
        has_set_param=False,
        # Event e runs hooks hook_offsets[e] to hook_offsets[e + 1]: ours at "first".
        hook_offsets=ints(0, 1, 1, 1, 1),
        python_callback_slots=ints(-1),  # -1: a hook of operations, not a callback
        deme_selector_types=ints(3),  # 3: the demes listed in the hook's row
        deme_selector_offsets=ints(0, len(demes)),
        deme_selector_data=ints(*demes),
        op_offsets=ints(0, 1),  # the hook's one operation
        op_types_data=ints(2),  # 2: add
        params_data=np.array([float(males)]),
        age_offsets_data=ints(0, 1), age_data=ints(1),
        zidx_offsets_data=ints(0, 1), zidx_data=ints(aa),
        sex_masks_data=np.array([False, True]),  # [female, male] of each operation
        # The condition, in postfix: code 1 holds when the tick equals its parameter.
        condition_offsets_data=ints(0, 1), condition_types_data=ints(1),
        condition_params_data=ints(tick),
        # Columns of the other operations (set_param, convert, clear_sperm),
        # unused here: one entry per operation, or empty rows.
        sp_param_ids=ints(0), sp_every=ints(1), sp_start=ints(0),
        rpn_offsets=ints(0, 0), rpn_kinds=ints(), rpn_payload=ints(), sp_literals=np.zeros(0),
        convert_source_z=ints(0), convert_target_z=ints(0), convert_offsets=ints(0, 0),
        convert_source_coords=ints(), convert_target_coords=ints(),
        clear_offsets=ints(0, 0), clear_coords=ints(),
    )


# ---- one population --------------------------------------------------------------------

print("\nOne population, stochastic; 500 drive males released at tick 20:")
session = eng.EngineSession(blueprint(stochastic=True), Params(**ecology, **genetics, custom_slots={}),
                            seed=2024)


def log_drive(ind, sperm, tick, deme, txn):
    """A transaction callback: it gets None for the state arrays and works
    through `txn` instead, whose changes (none here) take effect when it
    returns a status; an exception discards them."""
    if tick % 5 == 0:
        counts, _ = txn.state_arrays()
        print(f"  tick {tick:3d}: {counts.sum():6.0f} individuals, "
              f"drive allele frequency {drive_frequency(counts):.3f}")
    return 0  # nonzero stops the run here


log_drive.__morva_transaction__ = True

session.set_hook_program(release_program(tick=20, males=500, demes=[0]))
# Callbacks are installed after the program (installing a program drops
# them), one list per event: first, early, late. "late" comes after
# survival, before aging; ticks never fire the fourth event, "finish".
session.set_python_callbacks([], [], [log_drive])
session.run(51, 0)  # ticks 0 to 50, recording no rows

# ---- a landscape -----------------------------------------------------------------------

# Eight demes in a line. After every tick a fifth of the adults of each deme
# move to its neighbours; the weights of a deme's row sum to 1 (half to
# each side, all of it to the one neighbour at the ends).
n_demes = 8
indptr, dest, weights = [0], [], []
for d in range(n_demes):
    neighbours = [n for n in (d - 1, d + 1) if 0 <= n < n_demes]
    dest += neighbours
    weights += [1.0 / len(neighbours)] * len(neighbours)
    indptr.append(len(dest))
line = blueprint(n_demes, indptr, dest, weights)

# Ecology columns: scalars one entry per deme, arrays deme after deme.
columns = {name: np.full(n_demes, float(value)) for name, value in ecology.items()
           if np.ndim(value) == 0}
columns["growth_mode"] = np.full(n_demes, ecology["growth_mode"], np.int64)
for name in ("survival_rates", "mating_rates", "reproduction_rates", "fertility",
             "competition_weights", "equilibrium_distribution"):
    columns[name] = np.tile(ecology[name], n_demes)
columns["migration_rate"] = np.tile(0.2 * np.tile(adult, 2), n_demes)  # [deme][sex][age]

counts = np.tile(line.initial_individual_count.reshape(2, N_AGES, Z), (n_demes, 1, 1, 1))
sperm = np.zeros((n_demes, N_AGES, Z, Z))
# Every deme uses genetics variant 0 of the bank.
landscape = eng.HeterogeneousSpatialEngineSession(
    line, columns, [genetics], np.zeros(n_demes, np.int64), counts, sperm, 0)
landscape.set_hook_program(release_program(tick=0, males=500, demes=[0]))

print(f"\nA line of {n_demes} demes, deterministic; drive released at deme 0 at tick 0.")
print("Drive allele frequency per deme:")
for _ in range(7):
    tick = landscape.current_tick()
    by_deme = landscape.state_snapshot()[1].reshape(n_demes, -1)
    print(f"  tick {tick:2d}: " + " ".join(f"{drive_frequency(c):.3f}" for c in by_deme))
    landscape.run_steps(5, 0)
