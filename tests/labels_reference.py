"""The two label layout routines written out step by step with NumPy scalars, one rounding per
operation: float32 where the layout works in float32, float64 where it widens. Slow; for small cases
whose native results must agree with it bit for bit."""
import ctypes
from fractions import Fraction

import numpy as np

F, D = np.float32, np.float64
REPULSION_DECAY, ATTRACTION_DECAY = F(0.99999), F(0.9999)

# The C library's powf (NumPy's float32 power rounds otherwise).
_libm = ctypes.CDLL("libm.so.6")
_libm.powf.restype, _libm.powf.argtypes = ctypes.c_float, [ctypes.c_float, ctypes.c_float]


def powf(x, y):
    return F(_libm.powf(float(x), float(y)))


def fmaf(a, b, c):
    """a * b + c with one rounding to float32 (ties to even)."""
    exact = Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c))
    near = F(float(exact))
    candidates = [near, np.nextafter(near, F(np.inf)), np.nextafter(near, F(-np.inf))]
    return min(candidates, key=lambda v: (abs(Fraction(float(v)) - exact), int(np.array(v).view(np.uint32)) & 1))


def cross(ux, uy, vx, vy):
    return F(F(ux * vy) - F(uy * vx))


def crosses(ax, ay, bx, by, cx, cy, dx, dy):
    """Segment a-b crosses c-d properly: the line through c-d first, then the line through a-b."""
    ex, ey = F(dx - cx), F(dy - cy)
    if not F(cross(ex, ey, F(ax - cx), F(ay - cy)) * cross(ex, ey, F(bx - cx), F(by - cy))) < 0:
        return False
    fx, fy = F(bx - ax), F(by - ay)
    return F(cross(fx, fy, F(cx - ax), F(cy - ay)) * cross(fx, fy, F(dx - ax), F(dy - ay))) < 0


def clamp(v, lo, hi):
    return lo if v < lo or lo > hi else min(hi, v)


def repel_boxes(positions, half_width, half_height, anchors, scatter, padding, sizes, velocity, x_lo, y_lo,
                x_hi, y_hi, attraction, repulsion, min_sep2, max_iter):
    n, m = len(positions), len(scatter)
    if max_iter == 0 or n == 0:
        return
    padding, min_sep2 = F(padding), F(min_sep2)
    pad2 = F(padding * padding)
    pad100 = D(padding) * D(100.0)
    repulsion, attraction = F(repulsion), F(attraction)
    iteration = 0
    while True:
        iteration += 1
        repulsion = F(repulsion * REPULSION_DECAY)
        attraction = F(attraction * ATTRACTION_DECAY)
        point_strength = F(D(repulsion) * pad100)
        activity = 0
        for i in range(n):
            fx = fy = F(0)
            contacts = 0
            px, py = positions[i]
            hw, hh = half_width[i], half_height[i]

            def push(dx, dy, strength):
                nonlocal fx, fy
                r2 = F(F(dx * dx) + F(dy * dy))
                f = F(strength / powf(max(min_sep2, r2), 1.5))
                cx, cy = F(dx * f), F(dy * f)
                if abs(dx) > abs(dy):
                    fx, fy = F(fx + cx), F(D(2.0) * D(cy) + D(fy))
                else:
                    fx, fy = F(D(2.0) * D(cx) + D(fx)), F(fy + cy)

            def touches_point(dx, dy):
                gx, gy = max(F(0), F(abs(dx) - hw)), max(F(0), F(abs(dy) - hh))
                return F(F(gx * gx) + F(gy * gy)) <= pad2

            for j in range(n):
                if j == i:
                    continue
                dx, dy = F(px - positions[j, 0]), F(py - positions[j, 1])
                if abs(dx) < F(hw + half_width[j]) and abs(dy) < F(hh + half_height[j]):
                    push(dx, dy, repulsion)
                    contacts += 1
            reach_x, reach_y = F(padding + hw), F(padding + hh)
            for k in range(n):
                dx, dy = F(px - anchors[k, 0]), F(py - anchors[k, 1])
                if abs(dx) <= reach_x and abs(dy) <= reach_y and touches_point(dx, dy):
                    push(dx, dy, point_strength)
                    contacts += 1
            if m > 0:
                bound = F(px - reach_x)
                s = next((r for r in range(m) if not bound > scatter[r, 0]), m)
                for r in range(s, m):
                    dx, dy = F(px - scatter[r, 0]), F(py - scatter[r, 1])
                    if dx < -reach_x:
                        break
                    if dy < -reach_y or dy > reach_y or not touches_point(dx, dy):
                        continue
                    push(dx, dy, point_strength)
                    contacts += 1
            if contacts == 0:
                fx, fy = F(attraction * F(anchors[i, 0] - px)), F(attraction * F(anchors[i, 1] - py))
            base = 1.0 + 0.05 * contacts if contacts <= 10 else 1.5
            factor = F(D(base) * (D(sizes[i]) + 1e-6) * 0.7)
            vx, vy = fmaf(factor, velocity[i, 0], fx), fmaf(factor, velocity[i, 1], fy)
            velocity[i] = vx, vy
            nx, ny = F(px + vx), F(py + vy)
            nx = clamp(nx, F(x_lo + hw), F(x_hi - hw))
            ny = clamp(ny, F(y_lo + hh), F(y_hi - hh))
            ox, oy = F(nx - anchors[i, 0]), F(ny - anchors[i, 1])
            dist = np.sqrt(F(F(ox * ox) + F(oy * oy)))
            if dist > F(F(2) * hw):
                inv = F(F(1) / dist)
                nx = F(anchors[i, 0] + F(F(F(ox * inv) * F(2)) * hw))
                ny = F(anchors[i, 1] + F(F(F(oy * inv) * F(2)) * hw))
            positions[i] = nx, ny
            activity += contacts
            if activity == 0 or iteration % 5 == 0:
                for j in range(n):
                    if j != i and crosses(*positions[i], *anchors[i], *positions[j], *anchors[j]):
                        positions[[i, j]] = positions[[j, i]]
                        activity += 1
        if activity == 0 or iteration >= max_iter:
            return


def declutter(positions, anchors, half_width, half_height, x_lo, y_lo, x_hi, y_hi, scatter, padding, ex, ey):
    n, m = len(positions), len(scatter)
    if n == 0:
        return
    padding = F(padding)

    def end(i):
        for axis, out, half in ((0, ex, half_width), (1, ey, half_height)):
            a, c, h = anchors[i, axis], positions[i, axis], half[i]
            lo = F(c - h)
            out[i] = lo if a < lo else min(F(c + h), a)

    def off_point(px, py, dx, dy, hw, hh):
        penx, peny = F(hw - abs(dx)), F(hh - abs(dy))
        if penx > peny:
            return px, (F(py - peny) if dy < 0 else F(py + peny))
        return (F(px - penx) if dx < 0 else F(px + penx)), py

    def clip(a, d, lo, hi, t):
        if abs(D(d)) < 1e-12:
            return not (a < lo or a > hi)
        for p, q in ((F(-d), F(a - lo)), (d, F(hi - a))):
            r = F(q / p)
            if p < 0:
                if r > t[1]:
                    return False
                t[0] = max(t[0], r)
            elif p > 0:
                if r < t[0]:
                    return False
                t[1] = min(t[1], r)
        return True

    for _ in range(6 * n + 6):
        for i in range(n):
            end(i)
        changed = False
        for i in range(n):
            for j in range(i + 1, n):
                if crosses(anchors[i, 0], anchors[i, 1], ex[i], ey[i], anchors[j, 0], anchors[j, 1], ex[j], ey[j]):
                    positions[[i, j]] = positions[[j, i]]
                    end(i)
                    end(j)
                    changed = True
        for i in range(n):
            ax, ay = anchors[i]
            dx, dy = F(ex[i] - ax), F(ey[i] - ay)
            length = np.sqrt(F(F(dx * dx) + F(dy * dy)))
            if D(length) < 1e-6:
                continue
            inv = F(F(1) / length)
            nx, ny = F(-dy * inv), F(dx * inv)
            for j in range(n):
                if j == i:
                    continue
                qx, qy = positions[j]
                hwj, hhj = half_width[j], half_height[j]
                if (D(qx) - D(hwj) - 0.5 > max(ax, ex[i]) or D(qx) + D(hwj) + 0.5 < min(ax, ex[i])
                        or D(qy) - D(hhj) - 0.5 > max(ay, ey[i]) or D(qy) + D(hhj) + 0.5 < min(ay, ey[i])):
                    continue
                t = [F(0), F(1)]
                if not clip(ax, dx, F(F(qx - hwj) - F(0.5)), F(F(qx + hwj) + F(0.5)), t):
                    continue
                if not clip(ay, dy, F(F(qy - hhj) - F(0.5)), F(F(qy + hhj) + F(0.5)), t):
                    continue
                if not t[0] < t[1]:
                    continue
                s = F(F(nx * F(qx - ax)) + F(ny * F(qy - ay)))
                r = F(abs(F(nx * hwj)) + abs(F(ny * hhj)))
                amount = F((D(r) + 1.5) - abs(D(s)))
                if amount > 0:
                    sign = F(1) if s >= 0 else F(-1)
                    positions[j] = fmaf(sign * amount, nx, qx), fmaf(sign * amount, ny, qy)
                    changed = True
        for i in range(n):
            hw, hh = half_width[i], half_height[i]
            px, py = positions[i]
            for k in range(n):
                if k == i:
                    continue
                dx, dy = F(px - anchors[k, 0]), F(py - anchors[k, 1])
                if abs(dx) < hw and abs(dy) < hh:
                    px, py = off_point(px, py, dx, dy, hw, hh)
                    changed = True
            if m > 0:
                bound = F(px - hw)
                s = next((r for r in range(m) if not scatter[r, 0] < bound), m)
                for r in range(s, m):
                    dx, dy = F(px - scatter[r, 0]), F(py - scatter[r, 1])
                    if dx < -hw:
                        break
                    if abs(dy) >= hh:
                        continue
                    px, py = off_point(px, py, dx, dy, hw, hh)
                    changed = True
            ax, ay = anchors[i]
            if abs(F(px - ax)) < F(padding + hw) and abs(F(py - ay)) < F(padding + hh):
                best = None
                candidates = [(F(F(ax + hw) + padding), py), (F(F(ax - hw) - padding), py),
                              (px, F(F(ay + hh) + padding)), (px, F(F(ay - hh) - padding))]
                for c, (cx, cy) in enumerate(candidates):
                    if not (x_lo <= F(cx - hw) and F(cx + hw) <= x_hi and y_lo <= F(cy - hh) and F(cy + hh) <= y_hi):
                        continue
                    move = abs(F(cx - px)) if c < 2 else abs(F(cy - py))
                    if best is None or move < best[0]:
                        best = (move, cx, cy)
                if best is not None:
                    px, py = best[1], best[2]
                    changed = True
            positions[i] = px, py
        for pass_number in range(200):
            moved = False
            for i in range(n):
                for j in range(i + 1, n):
                    dx, dy = F(positions[i, 0] - positions[j, 0]), F(positions[i, 1] - positions[j, 1])
                    ox = F(F(half_width[i] + half_width[j]) - abs(dx))
                    oy = F(F(half_height[i] + half_height[j]) - abs(dy))
                    if ox <= 0 or oy <= 0:
                        continue
                    axis, half, offset = (1, F(F(0.5) * oy), dy) if ox > oy else (0, F(F(0.5) * ox), dx)
                    sign = F(-1) if offset < 0 else F(1)
                    positions[i, axis] = F(positions[i, axis] + sign * half)
                    positions[j, axis] = F(positions[j, axis] - sign * half)
                    moved = True
            for i in range(n):
                positions[i, 0] = clamp(positions[i, 0], F(x_lo + half_width[i]), F(x_hi - half_width[i]))
                positions[i, 1] = clamp(positions[i, 1], F(y_lo + half_height[i]), F(y_hi - half_height[i]))
            if not moved:
                if pass_number == 0 and not changed:
                    return
                break
