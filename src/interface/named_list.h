// Builds the named result lists of the routines, of any length (Rcpp's
// List::create stops at 20 elements). Elements keep the order of add().
#pragma once

#include <Rcpp.h>

#include <string>
#include <utility>
#include <vector>

namespace vondrel {

class NamedList {
public:
    NamedList& add(const std::string& name, SEXP value) {
        values_.push_back(Rcpp::RObject(value));
        names_.push_back(name);
        return *this;
    }
    template <typename T>
    NamedList& add(const std::string& name, const T& value) {
        return add(name, static_cast<SEXP>(Rcpp::wrap(value)));
    }
    NamedList& add_int(const std::string& name, int value) {
        return add(name, Rf_ScalarInteger(value));
    }
    NamedList& add_double(const std::string& name, double value) {
        return add(name, Rf_ScalarReal(value));
    }
    NamedList& add_bool(const std::string& name, bool value) {
        return add(name, Rf_ScalarLogical(value ? TRUE : FALSE));
    }
    NamedList& add_string(const std::string& name, const std::string& value) {
        return add(name, Rf_ScalarString(Rf_mkChar(value.c_str())));
    }
    std::size_t size() const { return values_.size(); }

    // The list as an R value (VECSXP with a "names" attribute).
    Rcpp::List build() const {
        Rcpp::List out(values_.size());
        Rcpp::CharacterVector names(values_.size());
        for (std::size_t i = 0; i < values_.size(); ++i) {
            out[i] = values_[i];
            names[i] = names_[i];
        }
        out.attr("names") = names;
        return out;
    }

private:
    std::vector<Rcpp::RObject> values_;
    std::vector<std::string> names_;
};

}  // namespace vondrel
