true 27425 exited 0
1 process, exited 0
