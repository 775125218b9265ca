// Package greet builds the greetings of the example command.
package greet

import "fmt"

// Greeter says hello in one language.
type Greeter struct {
	Language string
}

// Greet returns the greeting for a name.
func Greet(name string) string {
	return fmt.Sprintf("Hello, %s!", name)
}

// Say greets through the greeter's language.
func (g Greeter) Say(name string) string {
	if g.Language == "fr" {
		return fmt.Sprintf("Bonjour, %s !", name)
	}
	return Greet(name)
}
