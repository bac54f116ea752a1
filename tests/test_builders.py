"""The shared fixture builders produce mutually consistent model objects."""

import numpy as np
import pytest

import builders
from morva._engine_rs import compute_offspring_tensor


@pytest.mark.parametrize("z,g", [(3, 2), (2, 2), (4, 3)])
def test_offspring_tensor_matches_the_engine(z, g):
    meiosis, fusion = builders.meiosis_and_fusion(z, g)
    tensors = builders.genetics(n_ztypes=z, n_gtypes=g)
    assert np.array_equal(tensors["offspring_tensor"], compute_offspring_tensor(meiosis, fusion))
    # Every mating yields offspring genotypes that sum to one.
    assert np.allclose(tensors["offspring_tensor"].reshape(z * z, z).sum(axis=1), 1.0)


def test_mendelian_default():
    off = builders.genetics()["offspring_tensor"].reshape(3, 3, 3)
    assert off[1, 1].tolist() == [0.25, 0.5, 0.25]  # Aa x Aa
    assert off[0, 2].tolist() == [0.0, 1.0, 0.0]  # AA x aa


@pytest.mark.parametrize("n_ages,n_ztypes,n_gtypes,n_demes", [(3, 3, 2, 1), (2, 4, 3, 1), (4, 2, 2, 3)])
def test_sizes_agree(n_ages, n_ztypes, n_gtypes, n_demes):
    a, z, g = n_ages, n_ztypes, n_gtypes
    bp = builders.blueprint(n_ages=a, n_ztypes=z, n_gtypes=g, n_demes=n_demes)
    p = builders.params(n_ages=a, n_ztypes=z, n_gtypes=g)
    assert bp.initial_individual_count.size == 2 * a * z
    assert bp.initial_sperm_storage.size == a * z * z
    assert bp.migration_indptr.size == (n_demes + 1 if n_demes > 1 else 0)
    lengths = dict(
        survival_rates=2 * a, mating_rates=2 * a, reproduction_rates=a, fertility=a, competition_weights=a,
        viability_fitness=2 * a * z, fecundity_fitness=2 * z, sexual_selection_fitness=z * z,
        zygote_viability_fitness=2 * z, offspring_tensor=z**3, meiosis_map=2 * z * g,
        female_ztype_compatibility=z, male_ztype_compatibility=z)
    for name, n in lengths.items():
        value = getattr(p, name)
        assert value.dtype == np.float64 and value.size == n, name
    cols = builders.ecology_columns(n_demes=n_demes, n_ages=a)
    assert cols["growth_mode"].dtype == np.int64 and cols["growth_mode"].size == n_demes
    assert cols["fertility"].size == n_demes * a
    counts, sperm = builders.spatial_state(bp)
    assert counts.shape == (n_demes, 2, a, z) and sperm.shape == (n_demes, a, z, z)


def test_overrides_replace_attributes():
    p = builders.params(sex_ratio=0.3, custom_slots={"k": 1})
    assert p.sex_ratio == 0.3 and p.custom_slots == {"k": 1}
    assert builders.params(custom_slots=None).custom_slots is None  # bad values pass through
    assert builders.blueprint(stochastic=True).stochastic is True
