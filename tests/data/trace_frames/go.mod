module github.com/acme/mux

go 1.19
