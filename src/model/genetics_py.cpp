// GeneticsTensors::from_python: the genetics attributes of a parameter object.
#include "model/genetics.hpp"
#include "model/python.hpp"

namespace morva {

Result<GeneticsTensors> GeneticsTensors::from_python(PyObject* params) {
    GeneticsTensors g;
    for (std::string_view name : GENETICS_TENSOR_FIELDS) {
        std::vector<double>* t = g.tensor_mut(name).value();
        if (!extract_f64_vec(params, std::string(name).c_str(), *t)) return Error::python();
    }
    return g;
}

}  // namespace morva
