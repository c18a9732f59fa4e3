// SPDX-License-Identifier: MIT
// The floor for the demonstration benchmark: a static program that only
// exits. No program that is started can end sooner.
int main() {
    return 0;
}
