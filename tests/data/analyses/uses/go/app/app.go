package app

import "example.com/uses/go/text"

func run() string {
	b := &text.Buf{}
	b.Write()
	return text.Upper("a")
}
