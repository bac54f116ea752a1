"""Stochastic runs from fixed seeds give the same bytes as the recorded ones.

The digests were taken from the engine before its stochastic ticks were made
faster: any change to a draw, to the order of the draws or to a sum that
feeds one shows up here. A digest covers the returned history rows, the final
state and the stream words."""
import hashlib

import numpy as np
import pytest

import builders
import morva._engine_rs as eng

SEED = 2024


def mendelian_model(n_ages, n_gtypes, discrete):
    """Genotypes are ordered gamete pairs (Z = G*G), each parent passing either
    gamete with probability 1/2, so an offspring row has at most four nonzero
    entries. Fitness values differ by genotype so that every tensor matters."""
    g = n_gtypes
    z = g * g
    meiosis, offspring = builders.gamete_pairs(g)
    ramp = lambda n, lo: np.linspace(lo, 1.0, n) if n > 1 else np.ones(n)
    gen = dict(
        offspring_tensor=offspring.ravel(),
        meiosis_map=np.stack([meiosis, meiosis]).ravel(),
        viability_fitness=np.tile(ramp(z, 0.7), 2 * n_ages),
        fecundity_fitness=np.concatenate([ramp(z, 0.6), ramp(z, 0.8)[::-1]]),
        sexual_selection_fitness=np.add.outer(ramp(z, 0.5), ramp(z, 0.5)).ravel() / 2,
        zygote_viability_fitness=np.concatenate([ramp(z, 0.9), ramp(z, 0.85)]),
    )
    dims = dict(n_ztypes=z, n_gtypes=g)
    eco = dict(carrying_capacity=300.0 * z, sperm_displacement_rate=0.3, eggs_per_female=12.0)
    if discrete:
        return builders.discrete_blueprint(**dims), builders.discrete_params(**dims, **gen, **eco)
    return (builders.blueprint(n_ages=n_ages, **dims),
            builders.params(n_ages=n_ages, **dims, **gen, **eco))


def variant(bp, params, kind):
    """"sex": genotype 0 only female, the last only male, the rest split by
    compatibility. "dense": every offspring entry nonzero and rows summing to
    0.9, so that the eggs surviving a row are a draw of their own."""
    z = bp.n_ztypes
    if kind == "dense":
        mendel = np.asarray(params.offspring_tensor)
        params.offspring_tensor = 0.5 * mendel + 0.4 / z
        return bp, params
    if kind != "sex":
        return bp, params
    bp.has_sex_chromosomes = True
    bp.female_only_by_sex_chrom = np.arange(z) == 0
    bp.male_only_by_sex_chrom = np.arange(z) == z - 1
    params.female_ztype_compatibility = np.linspace(0.2, 1.0, z)
    params.male_ztype_compatibility = np.linspace(1.0, 0.4, z)
    return bp, params


def digest(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(np.ascontiguousarray(p).tobytes())
    return h.hexdigest()[:24]


def age_run(n_ages, n_gtypes, continuous, fixed_eggs, kind="plain", ticks=4):
    bp, params = variant(*mendelian_model(n_ages, n_gtypes, False), kind)
    s = eng.EngineSession(bp, params, SEED)
    s.set_execution_flags(True, continuous, fixed_eggs, 0)
    z = bp.n_ztypes
    # Integer counts; the first adults carry a little stored sperm.
    ind = np.full(2 * n_ages * z, 20.0)
    sperm = np.zeros((n_ages, z, z))
    sperm[1:, :, 0] = 3.0
    s.set_state(ind, sperm.ravel(), 0)
    _, rows, _ = s.run(ticks, 1)
    _, ind, sperm = s.state_snapshot()
    return digest(rows, ind, sperm, np.array(s.snapshot_state()[-2], np.uint64))


def discrete_run(n_gtypes, continuous, fixed_eggs, wf, mode, kind="plain", ticks=4):
    bp, params = variant(*mendelian_model(2, n_gtypes, True), kind)
    s = eng.DiscreteEngineSession(bp, params, SEED)
    s.set_execution_flags(True, continuous, fixed_eggs, mode)
    s.set_state(np.full(4 * bp.n_ztypes, 25.0), 0)
    _, rows, _ = s.run(ticks, 1, wf)
    return digest(rows, s.state_snapshot()[1], np.array(s.snapshot_state()[-2], np.uint64))


AGE_CASES = {
    # (A, G, continuous, fixed eggs, variant)
    (2, 1, False, False, 'plain'): 'd89c3dfd20509798570954ee',
    (2, 1, False, True, 'plain'): 'dc9059c1b20e6d36379fda01',
    (2, 1, True, False, 'plain'): 'f761948a1d086661a3d68dae',
    (2, 1, True, True, 'plain'): '26a607692dcadb428c1f7a8d',
    (3, 2, False, False, 'plain'): '6e16ceabc07f7c49c5f998cf',
    (3, 2, False, True, 'plain'): '27f25c35e76e9140dfb44358',
    (3, 2, True, False, 'plain'): 'ab00d7410dfacc20484580dc',
    (3, 2, True, True, 'plain'): 'a7f51e5ae93eedc9aa41ec5b',
    (8, 2, False, False, 'plain'): 'a420904f9586d7037be9c127',
    (8, 2, False, True, 'plain'): '7318866e1cdeabaa527f23c8',
    (8, 2, True, False, 'plain'): '3eeccddb69f7fcf964d7d873',
    (8, 2, True, True, 'plain'): 'a041a2e5bc9d574a26da1c96',
    (2, 4, False, False, 'plain'): 'b58bdb10a0d528f2b91787f4',
    (2, 4, False, True, 'plain'): 'dfc68f28cfa26589f3281417',
    (2, 4, True, False, 'plain'): 'e3d8da07ebb32909556e8494',
    (2, 4, True, True, 'plain'): 'cac83690bd20437c921c1d80',
    (8, 4, False, False, 'plain'): '8eb14f243f557f8276024c73',
    (8, 4, False, True, 'plain'): '7349775dd2233fa947cdd075',
    (8, 4, True, False, 'plain'): '630ad277fc4a8ff91de82598',
    (8, 4, True, True, 'plain'): 'ccd7dbf430ac754a7d3398a1',
    (2, 8, False, False, 'plain'): '54d7d2b57ed8a416a1f86a2c',
    (2, 8, False, True, 'plain'): 'ad1b4dd9157eb79e5c9d8c31',
    (2, 8, True, False, 'plain'): '59edcb3e6b240d0b544226aa',
    (2, 8, True, True, 'plain'): 'e450d5c8e4a19477b2b97075',
    (8, 8, False, False, 'plain'): 'ac6a0e359441b5f452fcf99e',
    (8, 8, False, True, 'plain'): 'a3ed04f98002bd3ec74829c6',
    (8, 8, True, False, 'plain'): 'ee9d86e63e3438bc6b6bc4f9',
    (8, 8, True, True, 'plain'): '8f70031a6b4d0b5f03dc420d',
    (3, 2, False, False, 'sex'): 'da121586a0612c1dab30491a',
    (3, 2, True, False, 'sex'): '93d6b9eaaedcc7fe3d213cc4',
    (2, 4, False, False, 'sex'): 'b2166e94c49d1e36ebc8edcc',
    (2, 4, True, False, 'sex'): '9055002e2530ce710f41083d',
    (3, 2, False, False, 'dense'): '4ef0e9457cb859346bdbf044',
    (3, 2, True, False, 'dense'): '8eb577c84daa65aa5f93488a',
    (2, 4, False, False, 'dense'): '00ad8b672d18d037ec835d07',
    (2, 4, True, False, 'dense'): 'a17be03e084a188bbee547c2',
}

DISCRETE_CASES = {
    # (G, continuous, fixed eggs, Wright-Fisher, mode, variant)
    (1, False, False, False, 0, 'plain'): '626f61749042838ef79661d8',
    (1, False, True, False, 0, 'plain'): '6b55e58bb192d00e3465f4e4',
    (1, True, False, False, 0, 'plain'): '4b03692bce11132a18d57c3c',
    (1, True, True, False, 0, 'plain'): 'f2c58a424b9a3009a421f1c7',
    (1, False, False, True, 1, 'plain'): 'b4b34694118fa3d668597af0',
    (1, False, False, True, 2, 'plain'): '5b8eb1cb9e587072006809b1',
    (1, False, False, True, 3, 'plain'): '97298b280206db675b1cc55c',
    (2, False, False, False, 0, 'plain'): '60b950d870552014f65dc3e7',
    (2, False, True, False, 0, 'plain'): 'e80a42c5d66a27658fb3003c',
    (2, True, False, False, 0, 'plain'): '628fb7846d081f19f2f27288',
    (2, True, True, False, 0, 'plain'): 'a263c7b891b9c6a8980f16fd',
    (2, False, False, True, 1, 'plain'): 'afcb2b9957d8e0dc69a6132d',
    (2, False, False, True, 2, 'plain'): 'd6ebe20a79c0d983a5e46ff4',
    (2, False, False, True, 3, 'plain'): '01403f1fc172ea86a7dad04d',
    (4, False, False, False, 0, 'plain'): '7d5ed8f1dc05273ebd293771',
    (4, False, True, False, 0, 'plain'): '29f0192d85aa0ceb7f2cabad',
    (4, True, False, False, 0, 'plain'): '0795b8d41905546589bfc664',
    (4, True, True, False, 0, 'plain'): 'ca04ab2a9422657a502b0e4a',
    (4, False, False, True, 1, 'plain'): '35fcb7195887a1e2b912943e',
    (4, False, False, True, 2, 'plain'): '59afd523888fcdf039cc1b1a',
    (4, False, False, True, 3, 'plain'): 'd02acdd9ec7213c356eaa86a',
    (8, False, False, False, 0, 'plain'): 'e40c36bb7077d30fd73811b4',
    (8, False, True, False, 0, 'plain'): '2e80fb4e73bf4738e5f1f1a2',
    (8, True, False, False, 0, 'plain'): '18be28d3e30c45a4e3cd5ead',
    (8, True, True, False, 0, 'plain'): '075ad9b796f498d515e765f1',
    (8, False, False, True, 1, 'plain'): 'd1446bac013dfb97537a7e56',
    (8, False, False, True, 2, 'plain'): '9128b2858f0595b31a6028a0',
    (8, False, False, True, 3, 'plain'): '9a8dd87b6233b6c0cff829d9',
    (2, False, False, False, 0, 'sex'): '21957120cca4b41dfd7ae050',
    (2, True, False, False, 0, 'sex'): '3f2eed86c6097c19ac7e4f42',
    (2, False, False, True, 1, 'sex'): '3998c40c37abeb9d65fc76f8',
    (2, False, False, True, 2, 'sex'): '8028fc78da062d8558647bb5',
    (2, False, False, True, 3, 'sex'): '654a67959310d031f0a77e4b',
    (4, False, False, False, 0, 'sex'): '935eca472dbb53f9e0916e08',
    (4, True, False, False, 0, 'sex'): '2cc62b4fa754454f7934768d',
    (4, False, False, True, 1, 'sex'): '9759eb155025052ce6798e9f',
    (4, False, False, True, 2, 'sex'): 'aeeed76c93608a37ec8d9f7e',
    (4, False, False, True, 3, 'sex'): '566df55d4321f7aae6cb76de',
    (2, False, False, False, 0, 'dense'): '1bb538604312a8b49e7ef278',
    (2, True, False, False, 0, 'dense'): '57257706897e09ab6b54af60',
    (2, False, False, True, 1, 'dense'): '8ffe27c614fb764793993915',
    (2, False, False, True, 2, 'dense'): '563e31c182bf52d6eff9accd',
    (2, False, False, True, 3, 'dense'): '23cb2c596325480de1c3e789',
    (4, False, False, False, 0, 'dense'): '1ce5b5250068b3dede7fba78',
    (4, True, False, False, 0, 'dense'): 'c544383a1c93df2eaadfa4cb',
    (4, False, False, True, 1, 'dense'): '1070066b1a8dc4f306f43616',
    (4, False, False, True, 2, 'dense'): 'aacb6340059c023b8137f38e',
    (4, False, False, True, 3, 'dense'): 'f407b5cd54bee2374fe6bc4d',
}


@pytest.mark.parametrize("case", sorted(AGE_CASES))
def test_age_structured_runs_keep_their_bytes(case):
    assert age_run(*case) == AGE_CASES[case]


@pytest.mark.parametrize("case", sorted(DISCRETE_CASES))
def test_discrete_runs_keep_their_bytes(case):
    assert discrete_run(*case) == DISCRETE_CASES[case]
