// The model the tick-kernel tests build on: a blueprint, its ecology and
// genetics, switchable between the three sampling forms.
#pragma once

#include "model/blueprint.hpp"
#include "model/ecology.hpp"
#include "model/genetics.hpp"

namespace morva::kernel_test {

enum class Form { Deterministic, Discrete, Continuous };

struct Model {
    Blueprint bp;
    EcologyParams eco;
    GeneticsTensors gen;

    void set_form(Form f) {
        bp.stochastic = f != Form::Deterministic;
        bp.continuous_sampling = f == Form::Continuous;
    }
};

}  // namespace morva::kernel_test
