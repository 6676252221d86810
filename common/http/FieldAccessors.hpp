#pragma once

// Accessor families of the typed header fields. Every message class lists its
// fields once in an X-macro table and expands the table twice: once with the
// accessor macro of the field kind (public) and once with the member macro
// (private), so names, members and accessors cannot drift apart.
//
// The first argument of the *_ACCESSORS macros is the specifier of the
// functions: `virtual` or nothing.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/http/DateField.hpp"
#include "common/http/ListField.hpp"

/// get<Name>, get<Name>List, has<Name>, set<Name>, add<Name>, set<Name>List.
#define QUENMARK_HTTP_LIST_ACCESSORS(specifier, Name, field)                            \
    specifier const std::string& get##Name() const { return field.get(); }              \
    specifier std::vector<std::string> get##Name##List() const { return field.list(); } \
    specifier bool has##Name() const { return field.has(); }                            \
    specifier void set##Name(std::string value) { field.set(std::move(value)); }        \
    specifier void add##Name(const std::string& element) { field.add(element); }        \
    specifier void set##Name##List(const std::vector<std::string>& elements) { field.setList(elements); }

/// get<Name>, has<Name>, set<Name>.
#define QUENMARK_HTTP_TEXT_ACCESSORS(specifier, Name, field)         \
    specifier const std::string& get##Name() const { return field; } \
    specifier bool has##Name() const { return !field.empty(); }      \
    specifier void set##Name(std::string value) { field = std::move(value); }

/// get<Name>, set<Name> (text fields without a has-operation).
#define QUENMARK_HTTP_PLAIN_ACCESSORS(specifier, Name, field)        \
    specifier const std::string& get##Name() const { return field; } \
    specifier void set##Name(std::string value) { field = std::move(value); }

/// get<Name>, get<Name>Time, has<Name>, set<Name>, set<Name>Time.
#define QUENMARK_HTTP_DATE_ACCESSORS(specifier, Name, field)                         \
    specifier const std::string& get##Name() const { return field.text(); }          \
    specifier std::int64_t get##Name##Time() const { return field.time(); }          \
    specifier bool has##Name() const { return field.has(); }                         \
    specifier void set##Name(std::string value) { field.setText(std::move(value)); } \
    specifier void set##Name##Time(std::int64_t seconds) { field.setTime(seconds); }

// Shorthands for the X-macro tables, which pass (Name, field).
#define QUENMARK_HTTP_VIRTUAL_LIST(Name, field) QUENMARK_HTTP_LIST_ACCESSORS(virtual, Name, field)
#define QUENMARK_HTTP_VIRTUAL_TEXT(Name, field) QUENMARK_HTTP_TEXT_ACCESSORS(virtual, Name, field)
#define QUENMARK_HTTP_VIRTUAL_PLAIN(Name, field) QUENMARK_HTTP_PLAIN_ACCESSORS(virtual, Name, field)
#define QUENMARK_HTTP_VIRTUAL_DATE(Name, field) QUENMARK_HTTP_DATE_ACCESSORS(virtual, Name, field)
#define QUENMARK_HTTP_NONVIRTUAL_LIST(Name, field) QUENMARK_HTTP_LIST_ACCESSORS(, Name, field)
#define QUENMARK_HTTP_NONVIRTUAL_TEXT(Name, field) QUENMARK_HTTP_TEXT_ACCESSORS(, Name, field)

#define QUENMARK_HTTP_LIST_MEMBER(Name, field) ListField field;
#define QUENMARK_HTTP_TEXT_MEMBER(Name, field) std::string field;
#define QUENMARK_HTTP_DATE_MEMBER(Name, field) DateField field;
