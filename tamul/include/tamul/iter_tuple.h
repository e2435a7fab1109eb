// IterTuple: a random-access iterator over two parallel arrays, a key array and a value array, that
// advances both together, so that a standard sort permutes the pairs in place without a permutation
// array:
//
//   std::sort(IterTuple(keys, values), IterTuple(keys + n, values + n));   // by key, values follow
//
// Dereferencing gives a proxy `reference` (two pointers); assigning to it or swapping two of them moves
// both parts. `value_type` holds a copy of one pair, for the temporaries the sort keeps. Every
// comparison between pairs, proxies and copies alike, looks at the keys alone.
#pragma once
#include <cstddef>
#include <iterator>
#include <utility>

namespace tamul {

template <class K, class V>
class IterTuple {
public:
    struct value_type {
        K key;
        V value;
    };

    class reference {
    public:
        reference(K* key, V* value) : key_(key), value_(value) {}
        reference(const reference&) = default;

        // Assignment writes through to the arrays; it never rebinds the proxy.
        reference& operator=(const reference& other) {
            *key_ = *other.key_;
            *value_ = *other.value_;
            return *this;
        }
        reference& operator=(const value_type& pair) {
            *key_ = pair.key;
            *value_ = pair.value;
            return *this;
        }
        operator value_type() const { return {*key_, *value_}; }

        K& key() const { return *key_; }
        V& value() const { return *value_; }

        // Found by argument-dependent lookup from std::iter_swap.
        friend void swap(reference a, reference b) {
            std::swap(*a.key_, *b.key_);
            std::swap(*a.value_, *b.value_);
        }

    private:
        K* key_;
        V* value_;
    };

    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using iterator_category = std::random_access_iterator_tag;

    IterTuple() = default;
    IterTuple(K* keys, V* values) : keys_(keys), values_(values) {}

    reference operator*() const { return {keys_, values_}; }
    reference operator[](difference_type n) const { return {keys_ + n, values_ + n}; }

    IterTuple& operator++() { return *this += 1; }
    IterTuple& operator--() { return *this -= 1; }
    IterTuple operator++(int) {
        IterTuple before = *this;
        ++*this;
        return before;
    }
    IterTuple operator--(int) {
        IterTuple before = *this;
        --*this;
        return before;
    }
    IterTuple& operator+=(difference_type n) {
        keys_ += n;
        values_ += n;
        return *this;
    }
    IterTuple& operator-=(difference_type n) { return *this += -n; }
    friend IterTuple operator+(IterTuple it, difference_type n) { return it += n; }
    friend IterTuple operator+(difference_type n, IterTuple it) { return it += n; }
    friend IterTuple operator-(IterTuple it, difference_type n) { return it -= n; }
    friend difference_type operator-(const IterTuple& a, const IterTuple& b) { return a.keys_ - b.keys_; }

    // Positions compare by the key pointer; both pointers always move together.
    friend bool operator==(const IterTuple& a, const IterTuple& b) { return a.keys_ == b.keys_; }
    friend auto operator<=>(const IterTuple& a, const IterTuple& b) { return a.keys_ <=> b.keys_; }

    // Ordering by key, for every mix of proxies and copies the sort compares.
    friend bool operator<(const reference& a, const reference& b) { return a.key() < b.key(); }
    friend bool operator<(const value_type& a, const reference& b) { return a.key < b.key(); }
    friend bool operator<(const reference& a, const value_type& b) { return a.key() < b.key; }
    friend bool operator<(const value_type& a, const value_type& b) { return a.key < b.key; }

private:
    K* keys_ = nullptr;
    V* values_ = nullptr;
};

}  // namespace tamul
