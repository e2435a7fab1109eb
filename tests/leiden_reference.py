"""A plain-Python Leiden run with the same node orders, tie rules and float64 sums as orvane, for small
graphs: the oracle that a seed gives the labels it must. Also PCG32 (seeding and bounded draws)."""
import numpy as np

MASK64 = (1 << 64) - 1
MULTIPLIER = 6364136223846793005
INCREMENT = 1442695040888963407


class Pcg32:
    def __init__(self, seed):
        self.state = (seed * MULTIPLIER + 0x1A08EE1184BA6D32) & MASK64

    def next(self):
        s = self.state
        self.state = (s * MULTIPLIER + INCREMENT) & MASK64
        x = (((s >> 18) ^ s) >> 27) & 0xFFFFFFFF
        r = s >> 59
        return ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF

    def randint(self, n):
        m = self.next() * n
        threshold = ((1 << 32) - n) % n
        while (m & 0xFFFFFFFF) < threshold:
            m = self.next() * n
        return m >> 32


def f32(x):
    return float(np.float32(x))


def leiden(data, indices, indptr, resolution, seed):
    """Community identifier of every node, or None when the first sweep moves no node."""
    rng = Pcg32(seed)
    n_cells = len(indptr) - 1
    data = [f32(w) for w in data]
    indices = [int(v) for v in indices]
    indptr = [int(p) for p in indptr]
    degrees = [sum(data[indptr[i]:indptr[i + 1]], 0.0) for i in range(n_cells)]
    total = 0.0
    for d in degrees:
        total += d
    scaled = f32(resolution) / total
    communities = list(range(n_cells))
    community_weights = list(degrees)
    cell_map = None
    iteration = 0
    n = n_cells
    while True:
        order = [0] * n
        for i in range(n):
            j = rng.randint(i + 1)
            order[i] = order[j]
            order[j] = i

        def row(u):
            s, e = indptr[u], indptr[u + 1]
            if iteration and s < e and indices[s] == u:
                s += 1
            return s, e

        queue, queued = [], set()

        def step(u):
            own = communities[u]
            k = degrees[u]
            s, e = row(u)
            sums = {}
            for j in range(s, e):
                c = communities[indices[j]]
                sums[c] = sums.get(c, 0.0) + data[j]
            srk = scaled * k
            base = (k - community_weights[own]) * srk + sums.pop(own, 0.0)
            if s == e:
                return False
            best, best_c = base, own
            for j in range(s, e):
                c = communities[indices[j]]
                if c in sums:
                    delta = sums.pop(c) - community_weights[c] * srk
                    if delta > best:
                        best, best_c = delta, c
            if not best > base:
                return False
            communities[u] = best_c
            community_weights[best_c] += k
            community_weights[own] -= k
            for j in range(s, e):
                v = indices[j]
                if communities[v] != best_c and v not in queued:
                    queued.add(v)
                    queue.append(v)
            return True

        moved = False
        for u in order:
            moved |= step(u)
        if not moved:
            if iteration == 0:
                return None
            return [communities[c] for c in cell_map]
        while queue:
            u = queue.pop(0)
            queued.discard(u)
            step(u)

        refined = list(range(n))
        refined_weights = list(degrees)
        joined = set()
        roots = []
        for i in range(n):
            if i in joined:
                roots.append(i)
                continue
            s, e = row(i)
            sums = {}
            for j in range(s, e):
                r = refined[indices[j]]
                sums[r] = sums.get(r, 0.0) + data[j]
            best, best_r = 0.0, None
            srk = scaled * degrees[i]
            for j in range(s, e):
                v = indices[j]
                r = refined[v]
                if r in sums:
                    w = sums.pop(r)
                    if r != i and communities[v] == communities[i]:
                        delta = w - refined_weights[r] * srk
                        if delta > best:
                            best, best_r = delta, r
            if best_r is not None:
                refined[i] = best_r
                refined_weights[best_r] += degrees[i]
                joined.add(best_r)
            else:
                roots.append(i)
        contiguous = {root: c for c, root in enumerate(roots)}
        refined = [contiguous[r] for r in refined]
        communities = [communities[root] for root in roots] + communities[len(roots):]
        degrees = [refined_weights[root] for root in roots]
        cell_map = refined if cell_map is None else [refined[x] for x in cell_map]

        members = [[] for _ in roots]
        for i in range(n):
            members[refined[i]].append(i)
        new_data, new_indices, new_indptr = [], [], [0]
        for c, nodes in enumerate(members):
            sums, touched = {}, []
            for u in nodes:
                s, e = indptr[u], indptr[u + 1]
                if iteration and s < e and indices[s] == u:
                    if c not in sums:
                        touched.append(c)
                    sums[c] = sums.get(c, 0.0) + 2.0 * data[s]
                    s += 1
                for j in range(s, e):
                    t = refined[indices[j]]
                    if t not in sums:
                        touched.append(t)
                    sums[t] = sums.get(t, 0.0) + data[j]
            loop = sums.get(c, 0.0) * 0.5
            if loop != 0:
                new_indices.append(c)
                new_data.append(f32(loop))
            for t in touched:
                if t != c:
                    new_indices.append(t)
                    new_data.append(f32(sums[t]))
            new_indptr.append(len(new_indices))
        data, indices, indptr = new_data, new_indices, new_indptr
        n = len(roots)
        communities = communities[:n]
        iteration += 1


def labels(identifiers, neighbors, min_cluster_size):
    """Labels of kept communities in identifier order, dissolved cells relabelled by their first usable
    neighbour; (labels, count)."""
    n = len(identifiers)
    sizes = np.bincount(identifiers, minlength=n)
    kept = np.flatnonzero(sizes >= min_cluster_size)
    number = {c: i for i, c in enumerate(kept.tolist())}
    out = list(identifiers)
    for i in range(n):
        c = identifiers[i]
        if sizes[c] >= min_cluster_size:
            out[i] = number[c]
            continue
        for v in neighbors[i].tolist():
            if v < i:
                out[i] = out[v]
                break
            if v > i and sizes[identifiers[v]] >= min_cluster_size:
                out[i] = number[identifiers[v]]
                break
        else:
            raise ValueError(f"cell {i} has no usable neighbour")
    return np.array(out, np.uint32), len(kept)
